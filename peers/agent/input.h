#pragma once
// The viewer's input messages as the simulated computer takes them: each one is checked and, when well
// formed, replayed on the desktop (agent/input_replay.h); every message is recorded in order, the good
// ones with the moment they arrived, the malformed ones with the reason they were ignored.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/desktop.h"
#include "agent/input_replay.h"
#include "agent/session_port.h"

namespace agent {

class InputPlayer {
 public:
  InputPlayer(const AgentProfile& profile, DesktopState& desktop, SessionPort& port)
      : profile_(profile), desktop_(desktop), port_(port) {}

  void onInput(const nlohmann::json& m);
  // The session ended: nothing is held or pressed any more. What was typed stays on the desktop.
  void reset() { replay_.endSession(desktop_); }

  std::uint64_t applied() const { return replay_.applied(); }
  std::uint64_t ignored() const { return replay_.ignored(); }

 private:
  const AgentProfile& profile_;
  DesktopState& desktop_;
  SessionPort& port_;
  InputReplay replay_;
};

}  // namespace agent
