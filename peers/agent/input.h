#pragma once
// The viewer's keyboard and pointer played on the simulated desktop: the pointer moves and presses, the
// wheel turns, the keys held down are listed (and the last combination pressed), Enter and Backspace edit
// the note window and text is typed into it. Every input message is recorded as it came.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/desktop.h"
#include "agent/session_port.h"

namespace agent {

class InputPlayer {
 public:
  InputPlayer(const AgentProfile& profile, DesktopState& desktop, SessionPort& port)
      : profile_(profile), desktop_(desktop), port_(port) {}

  void onInput(const nlohmann::json& m);
  // The session ended: no key is held any more.
  void reset() { held_.clear(); }

 private:
  const AgentProfile& profile_;
  DesktopState& desktop_;
  SessionPort& port_;
  std::vector<std::string> held_;  // key codes held down by the viewer, in the order pressed
};

}  // namespace agent
