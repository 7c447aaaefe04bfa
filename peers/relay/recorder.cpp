#include "relay/recorder.h"

#include "common/base64.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "relay/secrets.h"

namespace relay {

Result<std::unique_ptr<Recorder>> Recorder::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return std::unexpected(path + ": " + std::strerror(errno));
  return std::unique_ptr<Recorder>(new Recorder(f));
}

Recorder::~Recorder() { std::fclose(file_); }

void Recorder::record(const std::string& machineId, std::uint64_t pairing, bool toViewer, bool binary,
                      std::string_view data) {
  nlohmann::json line{{"id", machineId},
                      {"pairing", pairing},
                      {"dir", toViewer ? "a2v" : "v2a"},
                      {"kind", binary ? "binary" : "text"},
                      {"size", data.size()},
                      {"data", base64::encode(data)}};
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

}  // namespace relay
