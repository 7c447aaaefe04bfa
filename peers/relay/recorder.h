#pragma once
// A record of every message the relay forwards between a viewer and an agent, one JSON line each:
//   {"id":"123456789012","pairing":1,"dir":"v2a","kind":"binary","size":42,"data":"<base64>"}
// `dir` is "a2v" (agent to viewer) or "v2a"; `kind` is "text" or "binary". Tests read it to prove what
// the relay could see of a session.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace relay {

class Recorder {
 public:
  static Result<std::unique_ptr<Recorder>> open(const std::string& path);
  ~Recorder();
  void record(const std::string& machineId, std::uint64_t pairing, bool toViewer, bool binary, std::string_view data);

 private:
  explicit Recorder(std::FILE* f) : file_(f) {}
  std::mutex mu_;
  std::FILE* file_;
};

}  // namespace relay
