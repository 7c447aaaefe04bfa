#include "agent/input.h"

#include <chrono>
#include <string>

namespace agent {

// The arrival time on the monotonic clock (which a display probe on this machine reads too) and on the
// wall clock (which a page's time stamps compare with). A malformed message is cut short in the record:
// it may be large.
void InputPlayer::onInput(const nlohmann::json& m) {
  auto arrived = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string why = replay_.apply(m, desktop_, profile_.width, profile_.height);
  if (why.empty()) return port_.record("input", {{"message", m}, {"us", arrived.count()}, {"wallUs", wall.count()}});
  std::string dumped = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  constexpr std::size_t kShown = 400;
  port_.record("input_ignored", {{"why", why},
                                 {"message", dumped.size() <= kShown ? nlohmann::ordered_json(m)
                                                                     : nlohmann::ordered_json(dumped.substr(0, kShown))}});
}

}  // namespace agent
