#pragma once
// The relay connection as a computer sees it: text messages for the relay, binary ones (sealed) for the
// viewer, and a close.
#include <string>

namespace agent {

class Link {
 public:
  virtual ~Link() = default;
  virtual void sendText(std::string json) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  // Closes the connection once what was queued has been written.
  virtual void close() = 0;
};

}  // namespace agent
