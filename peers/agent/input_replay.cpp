/*
 * Replays input messages as changes to a DesktopState. apply() runs checkInput() first, so the
 * code behind it reads fields without testing them again. A pointer message sets position, button
 * or scrolling; a text goes to insertText(); a key goes to keyDown() or keyUp(), which keep the
 * list of held keys and decide from it between editing the note and naming a shortcut. The note
 * helpers share the caret, a line index plus a column in code points, and index `typed` by it
 * unchecked, so `typed` needs at least one line and the caret has to stay on an existing one.
 */
#include "agent/input_replay.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>

namespace agent {
namespace {

using Json = nlohmann::json;

// Limits of the message (the viewer's rules), and of what the note window keeps.
constexpr long kWheelLimit = 1200;
constexpr std::size_t kTextLimit = 16;  // code points per text message
constexpr std::size_t kKeyCodeLimit = 32;
constexpr std::size_t kNoteLines = 10;
constexpr std::size_t kLineLimit = 90;  // code points; a longer line wraps
constexpr std::size_t kRecentKeys = 8;
constexpr std::size_t kRecentCombos = 4;
// The list scrolls as Windows does by default: three lines a notch of 120.
constexpr double kLinesPerDelta = 3.0 / 120.0;
constexpr double kColumnsPerDelta = 3.0 / 120.0;
constexpr double kScrollColumns = 60;

const std::array<std::string_view, 9> kModifiers = {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
                                                    "AltRight",  "MetaLeft",   "MetaRight",   "CapsLock"};

bool isMetaCode(const std::string& c) { return c == "MetaLeft" || c == "MetaRight"; }

// --- message checks -----------------------------------------------------------------------------------

// An integer in [lo, hi]; JSON numbers with a fraction, texts and the like are not.
bool integerIn(const Json& m, const char* key, long lo, long hi, std::string& why) {
  auto it = m.find(key);
  if (it == m.end()) {
    why = std::string("no ") + key;
    return false;
  }
  // True for signed and unsigned storage; the parser keeps non-negative numbers as unsigned, hence
  // the two tests below. Read as signed, 18446744073709551615 would turn into -1 and pass for a
  // delta. The unsigned branch skips `lo`, which works because the callers' lower bounds are 0 or
  // -1200.
  if (!it->is_number_integer()) {
    why = std::string(key) + " is not an integer";
    return false;
  }
  // Unsigned values above the signed range are out of range too.
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)
                               : (it->get<std::int64_t>() < lo || it->get<std::int64_t>() > hi)) {
    why = std::string(key) + " out of range";
    return false;
  }
  return true;
}

// Counts the bytes that start a character, skipping UTF-8 continuation bytes (10xxxxxx): "é" is
// two bytes and counts as one.
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// W3C key codes are short names of letters and digits ("KeyA", "F4", "NumpadEnter").
bool isKeyCode(const std::string& s) {
  return !s.empty() && s.size() <= kKeyCodeLimit &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// --- the note window ------------------------------------------------------------------------------------

// Byte offset of a code point column in a UTF-8 line (the end when the line is shorter).
std::size_t byteAt(const std::string& line, std::size_t column) {
  // In "aéb" the characters start at bytes 0, 1 and 3, so column 2 gives 3 and column 3 gives the
  // size, 4.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (seen++ == column) return i;
  }
  return line.size();
}

// Dropping a line from the front shifts the others up by one, so the caret's index follows. With
// 10 lines and the caret on index 9, Enter makes 11 and moves it to 10; the drop brings it back to
// 9.
void keepNoteSize(DesktopState& d) {
  while (d.typed.size() > kNoteLines) {
    d.typed.pop_front();
    if (d.caretLine > 0) --d.caretLine;
  }
}

void newLine(DesktopState& d) {
  auto& line = d.typed[d.caretLine];
  std::size_t at = byteAt(line, d.caretColumn);
  // The tail is copied before it is cut, and `line` is not used after the insertion, which can
  // invalidate references into `typed`.
  std::string rest = line.substr(at);
  line.erase(at);
  d.typed.insert(d.typed.begin() + static_cast<long>(d.caretLine) + 1, rest);
  ++d.caretLine;
  d.caretColumn = 0;
  keepNoteSize(d);
}

// Inserts text at the caret; line breaks start new lines, and a line that grows too long wraps.
void insertText(DesktopState& d, const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    std::string ch = text.substr(i, len);
    i += len;
    if (ch == "\n" || ch == "\r") {
      newLine(d);
      continue;
    }
    // With 90 characters on the line and the caret at its end, the 91st opens a new line. The
    // reference is taken afterwards, because newLine() moves the caret and may invalidate it.
    if (codePoints(d.typed[d.caretLine]) >= kLineLimit) newLine(d);
    auto& line = d.typed[d.caretLine];
    line.insert(byteAt(line, d.caretColumn), ch);
    ++d.caretColumn;
  }
}

// At column 0 the line is joined to the one above: "ab" and "cd" become "abcd" with the caret at
// 2. At the very start of the note nothing happens.
void eraseBefore(DesktopState& d) {
  if (d.caretColumn == 0) {
    if (d.caretLine == 0) return;
    std::string line = d.typed[d.caretLine];
    d.typed.erase(d.typed.begin() + static_cast<long>(d.caretLine));
    --d.caretLine;
    // Measured before the append, so the caret lands on the seam and not at the end of the joined
    // line.
    d.caretColumn = codePoints(d.typed[d.caretLine]);
    d.typed[d.caretLine] += line;
    return;
  }
  auto& line = d.typed[d.caretLine];
  std::size_t from = byteAt(line, d.caretColumn - 1);
  line.erase(from, byteAt(line, d.caretColumn) - from);
  --d.caretColumn;
}

void eraseAfter(DesktopState& d) {
  auto& line = d.typed[d.caretLine];
  if (d.caretColumn >= codePoints(line)) {
    if (d.caretLine + 1 >= d.typed.size()) return;
    // Joined before the erase, which destroys the next line and can invalidate `line`; the caret
    // keeps its place.
    line += d.typed[d.caretLine + 1];
    d.typed.erase(d.typed.begin() + static_cast<long>(d.caretLine) + 1);
    return;
  }
  std::size_t from = byteAt(line, d.caretColumn);
  line.erase(from, byteAt(line, d.caretColumn + 1) - from);
}

// The editing keys of a text field. Returns whether the key was one.
bool editNote(DesktopState& d, const std::string& code) {
  std::size_t lineLength = codePoints(d.typed[d.caretLine]);
  if (code == "Enter" || code == "NumpadEnter") {
    newLine(d);
  } else if (code == "Backspace") {
    eraseBefore(d);
  } else if (code == "Delete") {
    eraseAfter(d);
  } else if (code == "Tab") {
    insertText(d, "    ");
  } else if (code == "ArrowLeft") {
    if (d.caretColumn > 0) {
      --d.caretColumn;
    } else if (d.caretLine > 0) {
      --d.caretLine;
      d.caretColumn = codePoints(d.typed[d.caretLine]);
    }
  } else if (code == "ArrowRight") {
    if (d.caretColumn < lineLength) {
      ++d.caretColumn;
    } else if (d.caretLine + 1 < d.typed.size()) {
      ++d.caretLine;
      d.caretColumn = 0;
    }
  } else if (code == "ArrowUp" || code == "ArrowDown") {
    if (code == "ArrowUp" && d.caretLine > 0) --d.caretLine;
    if (code == "ArrowDown" && d.caretLine + 1 < d.typed.size()) ++d.caretLine;
    // From column 12 to a line of 5 characters the caret goes to 5; left at 12, Backspace would
    // find nothing to erase.
    d.caretColumn = std::min(d.caretColumn, codePoints(d.typed[d.caretLine]));
  } else if (code == "Home") {
    d.caretColumn = 0;
  } else if (code == "End") {
    d.caretColumn = lineLength;
  } else {
    return false;
  }
  return true;
}

void pushRecent(std::deque<std::string>& list, std::string item, std::size_t keep) {
  list.push_back(std::move(item));
  while (list.size() > keep) list.pop_front();
}

std::string heldLabels(const std::vector<std::string>& held) {
  std::string s;
  for (const auto& c : held) s += (s.empty() ? "" : " + ") + keyLabel(c);
  return s;
}

}  // namespace

bool isModifierCode(const std::string& code) {
  return std::find(kModifiers.begin(), kModifiers.end(), code) != kModifiers.end();
}

// Each type is tested before get_ref, which throws on a mismatch. A message that is no JSON object
// has no "action" to find and fails the first test.
std::string checkInput(const Json& m, int width, int height) {
  auto action = m.find("action");
  if (action == m.end() || !action->is_string()) return "action is not a text";
  const auto& a = action->get_ref<const std::string&>();
  std::string why;
  if (a == "move" || a == "down" || a == "up" || a == "wheel" || a == "hwheel") {
    if (!integerIn(m, "x", 0, width - 1, why) || !integerIn(m, "y", 0, height - 1, why)) return why;
    if (a == "wheel" || a == "hwheel") return integerIn(m, "delta", -kWheelLimit, kWheelLimit, why) ? "" : why;
    // A plain move needs a button name too, since apply() reads "key" for all three pointer
    // actions.
    auto key = m.find("key");
    if (key == m.end() || !key->is_string()) return "key is not a text";
    const auto& k = key->get_ref<const std::string&>();
    return k == "left" || k == "right" || k == "middle" ? "" : "unknown button";
  }
  if (a == "keydown" || a == "keyup") {
    auto key = m.find("key");
    if (key == m.end() || !key->is_string()) return "key is not a text";
    return isKeyCode(key->get_ref<const std::string&>()) ? "" : "key is not a key code";
  }
  if (a == "text") {
    auto text = m.find("text");
    if (text == m.end() || !text->is_string()) return "text is not a text";
    // Characters are counted, not bytes: sixteen "é" take 32 bytes and pass.
    std::size_t n = codePoints(text->get_ref<const std::string&>());
    if (n == 0) return "empty text";
    return n <= kTextLimit ? "" : "text longer than 16 characters";
  }
  return "unknown action";
}

std::string keyLabel(const std::string& code) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"ControlLeft", "Ctrl"},  {"ControlRight", "Ctrl"}, {"AltLeft", "Alt"},       {"AltRight", "AltGr"},
      {"ShiftLeft", "Shift"},   {"ShiftRight", "Shift"},  {"MetaLeft", "Win"},      {"MetaRight", "Win"},
      {"Delete", "Del"},        {"Escape", "Esc"},        {"ArrowUp", "Up"},        {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},    {"ArrowRight", "Right"},  {"PrintScreen", "PrtSc"}, {"PageUp", "PgUp"},
      {"PageDown", "PgDn"},     {"Insert", "Ins"},        {"CapsLock", "Caps"},     {"NumpadEnter", "Enter"},
      {"ContextMenu", "Menu"},
  };
  // The table goes first, so "NumpadEnter" becomes "Enter" and not "Num Enter", while "Numpad7"
  // falls through to "Num 7".
  if (auto it = kLabels.find(code); it != kLabels.end()) return it->second;
  if (code.size() == 4 && code.rfind("Key", 0) == 0) return code.substr(3);
  if (code.size() == 6 && code.rfind("Digit", 0) == 0) return code.substr(5);
  if (code.rfind("Numpad", 0) == 0 && code.size() > 6) return "Num " + code.substr(6);
  return code;
}

std::string comboName(const std::vector<std::string>& modifiersHeld, const std::string& code) {
  static const std::array<std::string_view, 5> kOrder = {"Win", "Ctrl", "Alt", "AltGr", "Shift"};
  std::string name;
  // Going by label and not by key gives a fixed order and names a pair once: both Ctrl keys, then
  // MetaLeft, with KeyR make "Win+Ctrl+R".
  for (auto label : kOrder) {
    bool down = std::any_of(modifiersHeld.begin(), modifiersHeld.end(),
                            [&](const std::string& c) { return c != "CapsLock" && keyLabel(c) == label; });
    if (down) name += std::string(label) + "+";
  }
  return name + keyLabel(code);
}

bool InputReplay::shortcutHeld() const {
  return std::any_of(held_.begin(), held_.end(), [](const std::string& c) {
    return c == "ControlLeft" || c == "ControlRight" || c == "AltLeft" || isMetaCode(c);
  });
}

void InputReplay::keyDown(const std::string& code, DesktopState& d) {
  // A second keydown without a keyup is a repeat: it can edit the note again and enters the recent
  // keys, but is not held twice and names no new combination.
  bool repeat = std::find(held_.begin(), held_.end(), code) != held_.end();
  if (!repeat) held_.push_back(code);
  if (isModifierCode(code)) {
    // Set only when Win is the sole key held; another modifier pressed after it clears the flag,
    // and Win's own repeats leave it alone.
    if (!repeat) metaAlone_ = isMetaCode(code) && held_.size() == 1;
  } else {
    metaAlone_ = false;
    std::vector<std::string> mods;
    for (const auto& c : held_)
      if (isModifierCode(c)) mods.push_back(c);
    // Ctrl, Alt, then Delete gives "Ctrl+Alt+Del" and, through shortcutHeld(), leaves the note
    // unedited. Shift counts too, so Shift with KeyA is named "Shift+A"; CapsLock alone names
    // nothing.
    bool named = std::any_of(mods.begin(), mods.end(), [](const std::string& c) { return c != "CapsLock"; });
    if (named && !repeat) {
      d.lastCombo = comboName(mods, code);
      pushRecent(d.combos, d.lastCombo, kRecentCombos);
    }
    // AltGr types characters, so it does not stop the editing keys; Ctrl, Alt and Win make shortcuts.
    if (!shortcutHeld()) editNote(d, code);
    pushRecent(d.recentKeys, keyLabel(code), kRecentKeys);
  }
  d.keys = heldLabels(held_);
}

void InputReplay::keyUp(const std::string& code, DesktopState& d) {
  auto it = std::find(held_.begin(), held_.end(), code);
  // A release without a known press, such as one arriving after endSession() emptied the list,
  // changes nothing.
  if (it == held_.end()) return;
  held_.erase(it);
  // Win pressed and released alone opens the Start menu on a Windows computer: a combination of its own.
  if (isMetaCode(code) && metaAlone_) {
    d.lastCombo = "Win";
    pushRecent(d.combos, d.lastCombo, kRecentCombos);
  }
  if (isMetaCode(code)) metaAlone_ = false;
  d.keys = heldLabels(held_);
}

std::string InputReplay::apply(const Json& m, DesktopState& d, int width, int height) {
  // Comes before anything else is touched: the reads by name below require the field to exist,
  // which only a passed check ensures.
  std::string why = checkInput(m, width, height);
  if (!why.empty()) {
    ++ignored_;
    d.ignoredInputs = ignored_;
    return why;
  }
  ++applied_;
  d.inputs = applied_;
  const auto& action = m["action"].get_ref<const std::string&>();
  if (action == "move" || action == "down" || action == "up") {
    d.pointerX = m["x"].get<int>();
    d.pointerY = m["y"].get<int>();
    const auto& button = m["key"].get_ref<const std::string&>();
    if (action == "down") {
      d.button = button;
      ++d.clicks;
      d.lastClick = (button == "right" ? "direito" : button == "middle" ? "do meio" : "esquerdo") + std::string(" em ") +
                    std::to_string(d.pointerX) + ", " + std::to_string(d.pointerY);
    } else if (action == "up") {
      d.button.clear();
    }
  } else if (action == "wheel" || action == "hwheel") {
    double delta = m["delta"].get<double>();
    // Positive "wheel" scrolls up, towards the list's start; positive "hwheel" to the right.
    if (action == "wheel") d.scrollLines = std::clamp(d.scrollLines - delta * kLinesPerDelta, 0.0, kScrollListItems - 1.0);
    else d.scrollColumns = std::clamp(d.scrollColumns + delta * kColumnsPerDelta, 0.0, kScrollColumns);
  } else if (action == "keydown") {
    keyDown(m["key"].get<std::string>(), d);
  } else if (action == "keyup") {
    keyUp(m["key"].get<std::string>(), d);
  } else if (action == "text") {
    insertText(d, m["text"].get<std::string>());
  }
  return "";
}

// Keys still held by a departed viewer would otherwise count as modifiers for the next one.
// Counters, scroll position and recent combinations stay.
void InputReplay::endSession(DesktopState& d) {
  held_.clear();
  metaAlone_ = false;
  d.keys.clear();
  d.button.clear();
}

}  // namespace agent
