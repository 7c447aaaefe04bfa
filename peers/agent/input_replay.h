#pragma once
// What the simulated computer does with the technician's input messages: it checks each one against the
// message's rules, and replays the good ones on its desktop so that a person watching the session can
// see them work: the pointer where it is and which button is down, typed text and editing keys in the
// note window (Backspace, Delete, Enter, Tab, the arrows, Home and End), the wheel scrolling a list, and
// key combinations named as they arrive ("Ctrl+Alt+Del", "Win+R"). A message that breaks the rules is
// ignored, counted and shown as a count; it never changes the desktop.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/desktop.h"

namespace agent {

// Why an input message was ignored, or empty when it is well formed for a remote screen of this size.
std::string checkInput(const nlohmann::json& m, int width, int height);

// A key code as a keyboard label: "ControlLeft" → "Ctrl", "MetaLeft" → "Win", "KeyR" → "R",
// "Delete" → "Del", "ArrowUp" → "Up"; a code without a shorter label stays as it is.
std::string keyLabel(const std::string& code);

// The name of a combination: the modifiers held, in the order Win, Ctrl, Alt, AltGr, Shift, then the key.
std::string comboName(const std::vector<std::string>& modifiersHeld, const std::string& code);

bool isModifierCode(const std::string& code);

class InputReplay {
 public:
  // Checks one input message and, when it is well formed, replays it on the desktop. Returns why it
  // was ignored, or empty.
  std::string apply(const nlohmann::json& m, DesktopState& desktop, int width, int height);

  // The viewer has gone: nothing is held or pressed any more. What was typed stays on the desktop.
  void endSession(DesktopState& desktop);

  std::uint64_t applied() const { return applied_; }
  std::uint64_t ignored() const { return ignored_; }

 private:
  void keyDown(const std::string& code, DesktopState& d);
  void keyUp(const std::string& code, DesktopState& d);
  bool shortcutHeld() const;

  std::vector<std::string> held_;  // key codes down, in the order they went down
  bool metaAlone_ = false;         // Win went down and nothing else has been pressed since
  std::uint64_t applied_ = 0, ignored_ = 0;
};

}  // namespace agent
