/*
 * Numbers and times each event, writes it to the log when there is one, then keeps it in one of
 * two bounded queues, from which since() merges the answer.
 */
#include "agent/recorder.h"

#include <chrono>

namespace agent {
namespace {

// The steady clock never goes backwards, so times since the start hold even if the system time is
// changed.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Recorder::Recorder(const std::string& logFile) : start_(nowMs()) {
  if (!logFile.empty()) {
    log_.open(logFile, std::ios::app);
    ok_ = static_cast<bool>(log_);
  }
}

void Recorder::record(const std::string& agentId, const std::string& event, nlohmann::ordered_json fields, Keep keep) {
  nlohmann::ordered_json e;
  // One counter serves both queues, which is what lets since() merge them.
  e["seq"] = next_++;
  e["t"] = nowMs() - start_;
  e["agent"] = agentId;
  e["event"] = event;
  for (auto& [k, v] : fields.items()) e[k] = v;
  if (log_.is_open()) {
    // Invalid UTF-8 is replaced; dump() would otherwise throw.
    log_ << e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    log_.flush();
  }
  // The log file keeps everything; memory keeps the last of each.
  auto& kept = keep == Keep::lasting ? lasting_ : recent_;
  kept.push_back(std::move(e));
  if (kept.size() > (keep == Keep::lasting ? kLasting : kRecent)) kept.pop_front();
}

nlohmann::ordered_json Recorder::since(std::uint64_t from, const std::string& agentId) const {
  auto out = nlohmann::ordered_json::array();
  auto wanted = [&](const nlohmann::ordered_json& e) {
    return e["seq"].get<std::uint64_t>() >= from && (agentId.empty() || e["agent"] == agentId);
  };
  // Both lists are in the order of their numbers: merged, the events come out in the order they happened.
  auto r = recent_.begin(), l = lasting_.begin();
  while (r != recent_.end() || l != lasting_.end()) {
    // The lower number goes first: recent 0, 1, 4 and lasting 2, 3 come out as 0 to 4.
    bool takeRecent = l == lasting_.end() ||
                      (r != recent_.end() && (*r)["seq"].get<std::uint64_t>() < (*l)["seq"].get<std::uint64_t>());
    const auto& e = takeRecent ? *r++ : *l++;
    if (wanted(e)) out.push_back(e);
  }
  return out;
}

}  // namespace agent
