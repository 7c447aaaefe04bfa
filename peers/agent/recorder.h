#pragma once
// What the simulated agents receive and do, for tests and for people watching: one JSON object per
// event, appended to a log file (one a line) and kept in memory for the control port. Secrets (the
// password, keys) are never recorded.
#include <cstdint>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace agent {

// The last kRecent events are kept in memory, and besides them the last kLasting of those recorded as
// lasting: what a transfer came to (a file stored with its digest, a download's end, a refusal), which a
// test or benchmark reads after a long run whose frames, pieces and input have long pushed the rest out.
class Recorder {
 public:
  static constexpr std::size_t kRecent = 20000;
  static constexpr std::size_t kLasting = 10000;
  enum class Keep { recent, lasting };

  explicit Recorder(const std::string& logFile = {});
  bool ok() const { return ok_; }
  // Adds "seq", "t" (milliseconds since start), "agent" and "event" to the fields.
  void record(const std::string& agentId, const std::string& event, nlohmann::ordered_json fields = nlohmann::ordered_json::object(),
              Keep keep = Keep::recent);
  // Events with a sequence number of at least `since`, for one agent or all (empty id), in order.
  nlohmann::ordered_json since(std::uint64_t since, const std::string& agentId = {}) const;
  std::uint64_t next() const { return next_; }

 private:
  std::ofstream log_;
  bool ok_ = true;
  std::deque<nlohmann::ordered_json> recent_, lasting_;
  std::uint64_t next_ = 0;
  std::int64_t start_;
};

}  // namespace agent
