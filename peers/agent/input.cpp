#include "agent/input.h"

#include <algorithm>

namespace agent {
namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& k : v) s += (s.empty() ? "" : " + ") + k;
  return s;
}

bool isModifier(const std::string& code) {
  static const char* const kMods[] = {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
                                      "AltRight",  "MetaLeft",   "MetaRight",   "CapsLock"};
  return std::find(std::begin(kMods), std::end(kMods), code) != std::end(kMods);
}

}  // namespace

void InputPlayer::onInput(const nlohmann::json& m) {
  port_.record("input", {{"message", m}});
  std::string action = textField(m, "action");
  auto coord = [&](const char* k, int max) {
    double v = m.contains(k) && m[k].is_number() ? m[k].get<double>() : 0;
    return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(std::max(0, max - 1))));
  };
  if (action == "move" || action == "down" || action == "up") {
    desktop_.pointerX = coord("x", profile_.width);
    desktop_.pointerY = coord("y", profile_.height);
    if (action == "down") desktop_.pressed = true;
    if (action == "up") desktop_.pressed = false;
  } else if (action == "wheel" || action == "hwheel") {
    if (m.contains("delta") && m["delta"].is_number()) desktop_.wheel += m["delta"].get<long>();
  } else if (action == "keydown") {
    std::string key = textField(m, "key");
    if (std::find(held_.begin(), held_.end(), key) == held_.end()) held_.push_back(key);
    if (!isModifier(key)) {
      desktop_.lastCombo = joined(held_);
      if (key == "Enter" || key == "NumpadEnter") typeInto(desktop_, "\n");
      else if (key == "Backspace") backspace(desktop_);
    }
    desktop_.keys = joined(held_);
  } else if (action == "keyup") {
    std::string key = textField(m, "key");
    held_.erase(std::remove(held_.begin(), held_.end(), key), held_.end());
    desktop_.keys = joined(held_);
  } else if (action == "text") {
    typeInto(desktop_, textField(m, "text"));
  }
}

}  // namespace agent
