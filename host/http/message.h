#pragma once
// The plain records that the host's HTTP server hands to its handlers. The server (server.h) parses the
// wire format into a Request, runs the handler chain on a task of its own, and writes the Response.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Header names compare without regard to ASCII case.
class Headers {
 public:
  // First value of the named header, if present.
  std::optional<std::string> get(std::string_view name) const;
  // Replaces every value of the header by one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<Header>& all() const { return items_; }

 private:
  std::vector<Header> items_;
};

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the request target exactly as on the request line
  std::string host;     // the Host header, or the host of an absolute-form target
  std::string rawPath;  // the target's path, still percent-escaped
  std::string path;     // the same with percent-escapes decoded
  std::string query;    // after "?", without it; empty when none
  Headers headers;
  std::string body;     // the request body as far as the server keeps it (see server.h)
  bool bodyTruncated = false;
  // Raised when the page's connection closes or the server is closed while the request is handled.
  std::shared_ptr<Cancel> cancel = std::make_shared<Cancel>();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // never sent for HEAD requests or 204/304 replies
  // Runs once, on the server's side, after the reply has been written or its connection has failed.
  std::function<void()> onSent;
};

}  // namespace http

namespace http {
// A handler fills the Response for one Request. It runs on the request's own task and may block.
using Handler = std::function<void(const Request&, Response&)>;
}  // namespace http
