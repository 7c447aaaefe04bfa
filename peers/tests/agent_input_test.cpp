// The simulated computer's side of remote input: which input messages it takes (the viewer's rules,
// written here from the message table, not from the checker), and what the ones it takes do to its
// desktop: the note window's text and caret, combinations named, the wheel's list, the pointer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/input_replay.h"

namespace {

using nlohmann::json;

TEST(AgentInputCheck, TakesWhatTheViewerMaySendAndNamesWhatIsWrongWithTheRest) {
  struct Case {
    const char* message;
    const char* why;  // empty: taken
  };
  const Case cases[] = {
      {R"({"type":"input","action":"move","x":0,"y":0,"key":"left"})", ""},
      {R"({"type":"input","action":"down","x":1919,"y":1079,"key":"right"})", ""},
      {R"({"type":"input","action":"up","x":960,"y":540,"key":"middle"})", ""},
      {R"({"type":"input","action":"wheel","x":5,"y":5,"delta":-1200})", ""},
      {R"({"type":"input","action":"hwheel","x":5,"y":5,"delta":1200})", ""},
      {R"({"type":"input","action":"keydown","key":"ControlLeft"})", ""},
      {R"({"type":"input","action":"keyup","key":"F4"})", ""},
      {R"({"type":"input","action":"text","text":"a"})", ""},
      {R"({"type":"input","action":"text","text":"0123456789abcdef"})", ""},
      // Sixteen characters outside the Basic Multilingual Plane: 64 bytes, 32 UTF-16 units, 16 code points.
      {R"({"type":"input","action":"text","text":"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"})", ""},
      {R"({"type":"input","action":"text","text":"0123456789abcdefg"})", "text longer than 16 characters"},
      {R"({"type":"input","action":"text","text":""})", "empty text"},
      {R"({"type":"input","action":"text","text":7})", "text is not a text"},
      {R"({"type":"input","action":"down","x":1920,"y":0,"key":"left"})", "x out of range"},
      {R"({"type":"input","action":"down","x":0,"y":1080,"key":"left"})", "y out of range"},
      {R"({"type":"input","action":"move","x":-1,"y":0,"key":"left"})", "x out of range"},
      {R"({"type":"input","action":"move","x":18446744073709551615,"y":0,"key":"left"})", "x out of range"},
      {R"({"type":"input","action":"move","x":10.5,"y":0,"key":"left"})", "x is not an integer"},
      {R"({"type":"input","action":"move","x":"10","y":0,"key":"left"})", "x is not an integer"},
      {R"({"type":"input","action":"move","y":0,"key":"left"})", "no x"},
      {R"({"type":"input","action":"down","x":0,"y":0,"key":"back"})", "unknown button"},
      {R"({"type":"input","action":"down","x":0,"y":0})", "key is not a text"},
      {R"({"type":"input","action":"wheel","x":0,"y":0,"delta":1201})", "delta out of range"},
      {R"({"type":"input","action":"wheel","x":0,"y":0,"delta":null})", "delta is not an integer"},
      {R"({"type":"input","action":"keydown","key":""})", "key is not a key code"},
      {R"({"type":"input","action":"keydown","key":"Key A"})", "key is not a key code"},
      {R"({"type":"input","action":"keydown","key":["KeyA"]})", "key is not a text"},
      {R"({"type":"input","action":"scroll","x":0,"y":0})", "unknown action"},
      {R"({"type":"input","action":3})", "action is not a text"},
      {R"({"type":"input"})", "action is not a text"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::checkInput(json::parse(c.message), 1920, 1080), c.why) << c.message;
}

TEST(AgentInputNames, KeysAndCombinationsAsAKeyboardLabelsThem) {
  EXPECT_EQ(agent::comboName({"ControlLeft", "AltLeft"}, "Delete"), "Ctrl+Alt+Del");
  EXPECT_EQ(agent::comboName({"MetaLeft"}, "KeyR"), "Win+R");
  EXPECT_EQ(agent::comboName({"ShiftLeft", "ControlLeft"}, "Escape"), "Ctrl+Shift+Esc");
  EXPECT_EQ(agent::comboName({"ShiftRight", "MetaRight"}, "KeyS"), "Win+Shift+S");
  EXPECT_EQ(agent::comboName({"AltRight", "CapsLock"}, "Digit2"), "AltGr+2");
  EXPECT_EQ(agent::comboName({"AltLeft"}, "F4"), "Alt+F4");
  for (auto [code, label] : {std::pair{"ArrowLeft", "Left"}, {"PrintScreen", "PrtSc"}, {"Numpad7", "Num 7"},
                             {"Backspace", "Backspace"}, {"KeyZ", "Z"}, {"Keyboard", "Keyboard"}})
    EXPECT_EQ(agent::keyLabel(code), label) << code;
}

// Plays input messages written as "keydown KeyA", "keyup KeyA", "text …", "down x y button", "up …",
// "wheel delta", "hwheel delta" on a desktop of 1280 × 720.
struct Replay {
  agent::InputReplay input;
  agent::DesktopState desktop;
  void operator()(std::initializer_list<std::string> steps) {
    for (const std::string& s : steps) {
      auto space = s.find(' ');
      std::string action = s.substr(0, space), rest = space == std::string::npos ? "" : s.substr(space + 1);
      json m{{"type", "input"}, {"action", action}};
      if (action == "keydown" || action == "keyup") {
        m["key"] = rest;
      } else if (action == "text") {
        m["text"] = rest;
      } else if (action == "wheel" || action == "hwheel") {
        m["x"] = 1;
        m["y"] = 1;
        m["delta"] = std::stoi(rest);
      } else {
        int x = 0, y = 0;
        char button[16] = {};
        std::sscanf(rest.c_str(), "%d %d %15s", &x, &y, button);
        m["x"] = x;
        m["y"] = y;
        m["key"] = button;
      }
      EXPECT_EQ(input.apply(m, desktop, 1280, 720), "") << s;
    }
  }
  std::string note() const {
    std::string s;
    for (std::size_t i = 0; i < desktop.typed.size(); ++i) {
      std::string line = desktop.typed[i];
      if (i == desktop.caretLine) line.insert(byteOfCaret(line), "|");
      s += (i ? "/" : "") + line;
    }
    return s;
  }
  std::size_t byteOfCaret(const std::string& line) const {
    std::size_t seen = 0, i = 0;
    for (; i < line.size(); ++i)
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && seen++ == desktop.caretColumn) break;
    return i;
  }
};

TEST(AgentInputReplay, TheNoteWindowEditsAsATextFieldDoes) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> steps;
    const char* note;  // lines joined by "/", the caret as "|"
  };
  const Case cases[] = {
      {"text goes in at the caret", {"text olá", "text  mundo"}, "olá mundo|"},
      {"Backspace and Delete around the caret, whole characters",
       {"text açaí", "keydown ArrowLeft", "keydown ArrowLeft", "keydown Backspace", "keydown Delete"}, "a|í"},
      {"Enter splits the line, Backspace at its start joins it again",
       {"text abcd", "keydown ArrowLeft", "keydown ArrowLeft", "keydown Enter"}, "ab/|cd"},
      {"…and joins", {"text abcd", "keydown ArrowLeft", "keydown ArrowLeft", "keydown Enter", "keydown Backspace"}, "ab|cd"},
      {"up and down keep the column within the line; Home and End",
       {"text long line", "keydown Enter", "text ab", "keydown ArrowUp", "keydown End", "keydown ArrowDown"}, "long line/ab|"},
      {"…Home", {"text xyz", "keydown Home", "text >"}, ">|xyz"},
      {"left at a line's start goes to the end of the line above",
       {"text a", "keydown Enter", "text b", "keydown Home", "keydown ArrowLeft"}, "a|/b"},
      {"Tab indents", {"keydown Tab", "text x"}, "    x|"},
      {"keys with Ctrl, Alt or Win are shortcuts, not edits",
       {"text abc", "keydown ControlLeft", "keydown Backspace", "keyup Backspace", "keyup ControlLeft", "keydown AltLeft",
        "keydown ArrowLeft", "keyup ArrowLeft", "keyup AltLeft"},
       "abc|"},
      {"a repeating key repeats its edit", {"text abcd", "keydown Backspace", "keydown Backspace", "keydown Backspace"}, "a|"},
  };
  for (const auto& c : cases) {
    Replay r;
    r(c.steps);
    EXPECT_EQ(r.note(), c.note) << c.name;
  }
}

TEST(AgentInputReplay, ANoteKeepsItsLastTenLinesAndWrapsLongOnes) {
  Replay r;
  for (int i = 0; i < 12; ++i) r({"text " + std::to_string(i), "keydown Enter"});
  for (int typed = 0; typed < 95; typed += 16) r({"text " + std::string(std::min(16, 95 - typed), 'x')});
  ASSERT_EQ(r.desktop.typed.size(), 10u);
  EXPECT_EQ(r.desktop.typed.front(), "4");
  EXPECT_EQ(r.desktop.typed[8], std::string(90, 'x'));
  EXPECT_EQ(r.note().substr(r.note().rfind('/') + 1), "xxxxx|");
}

TEST(AgentInputReplay, CombinationsAreNamedAsTheyArrive) {
  Replay r;
  r({"keydown ControlLeft", "keydown AltLeft", "keydown Delete", "keyup Delete", "keyup AltLeft", "keyup ControlLeft"});
  EXPECT_EQ(r.desktop.lastCombo, "Ctrl+Alt+Del");
  r({"keydown MetaLeft", "keydown KeyR", "keyup KeyR", "keyup MetaLeft"});
  EXPECT_EQ(r.desktop.lastCombo, "Win+R");
  // The Windows key alone is a combination of its own; held while another key went down, it is not.
  r({"keydown MetaLeft", "keyup MetaLeft"});
  EXPECT_EQ(r.desktop.lastCombo, "Win");
  // A key repeating while Alt is held names Alt+Tab once; keys without a modifier name nothing.
  r({"keydown AltLeft", "keydown Tab", "keydown Tab", "keyup Tab", "keyup AltLeft", "keydown Enter", "keyup Enter"});
  EXPECT_EQ(r.desktop.lastCombo, "Alt+Tab");
  EXPECT_EQ(r.desktop.combos, (std::deque<std::string>{"Ctrl+Alt+Del", "Win+R", "Win", "Alt+Tab"}));
  r({"keydown ShiftLeft", "keydown ControlLeft", "keydown Escape"});
  EXPECT_EQ(r.desktop.combos, (std::deque<std::string>{"Win+R", "Win", "Alt+Tab", "Ctrl+Shift+Esc"}));
  EXPECT_EQ(r.desktop.keys, "Shift + Ctrl + Esc");
  // The viewer leaves with keys down: nothing stays held.
  r.input.endSession(r.desktop);
  r({"keydown KeyQ"});
  EXPECT_EQ(r.desktop.keys, "Q");
  EXPECT_EQ(r.desktop.lastCombo, "Ctrl+Shift+Esc");
}

TEST(AgentInputReplay, ThePointerItsButtonsAndTheWheelsList) {
  Replay r;
  r({"move 10 20 left", "down 100 200 right"});
  EXPECT_EQ(std::tie(r.desktop.pointerX, r.desktop.pointerY, r.desktop.button, r.desktop.clicks),
            std::make_tuple(100, 200, std::string("right"), 1));
  EXPECT_EQ(r.desktop.lastClick, "direito em 100, 200");
  r({"up 101 201 right"});
  EXPECT_EQ(r.desktop.button, "");
  // Three lines a notch (120) down; the list stops at its start and its end.
  r({"wheel -240"});
  EXPECT_DOUBLE_EQ(r.desktop.scrollLines, 6);
  r({"wheel 1200"});
  EXPECT_DOUBLE_EQ(r.desktop.scrollLines, 0);
  for (int i = 0; i < 10; ++i) r({"wheel -1200"});
  EXPECT_DOUBLE_EQ(r.desktop.scrollLines, agent::kScrollListItems - 1);
  r({"hwheel 120", "hwheel -40"});
  EXPECT_DOUBLE_EQ(r.desktop.scrollColumns, 2);
  EXPECT_EQ(r.input.applied(), 17u);
  EXPECT_EQ(r.desktop.inputs, 17u);
}

TEST(AgentInputReplay, AMalformedMessageChangesNothingAndIsCounted) {
  Replay r;
  r({"text ok", "down 5 5 left"});
  auto before = r.note();
  for (const char* bad : {R"({"action":"text","text":"0123456789abcdefg"})", R"({"action":"down","x":5000,"y":5,"key":"left"})",
                          R"({"action":"keydown","key":7})", R"({"action":"paste","text":"x"})", R"({"action":"up","x":5,"y":5})"})
    EXPECT_NE(r.input.apply(json::parse(bad), r.desktop, 1280, 720), "") << bad;
  EXPECT_EQ(r.note(), before);
  EXPECT_EQ(r.desktop.button, "left") << "an up without a button releases nothing";
  EXPECT_EQ(std::make_tuple(r.input.applied(), r.input.ignored(), r.desktop.inputs, r.desktop.ignoredInputs),
            std::make_tuple(2u, 5u, 2u, 5u));
}

}  // namespace
