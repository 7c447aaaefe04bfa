#pragma once
// The simulated computer's screen: a desktop that visibly changes on its own (a clock, a moving tile)
// and shows what the technician does (the pointer, typed text, keys held, chat, clipboard), encoded as
// JPEG for the session's frames.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// Items in the list that the wheel scrolls.
constexpr int kScrollListItems = 200;

struct DesktopState {
  std::string computerName;
  std::string computerId;
  int monitor = 0;
  int monitors = 1;
  std::string viewer;          // who is connected, as the relay named them
  // What the technician does (agent/input_replay.h).
  int pointerX = -1, pointerY = -1;
  std::string button;          // the pointer button held down: "left", "right", "middle", or empty
  int clicks = 0;
  std::string lastClick;       // e.g. "direito em 960, 540"
  std::string keys;            // keys held right now, e.g. "Ctrl + C"
  std::string lastCombo;       // the last combination, e.g. "Ctrl+Alt+Del", "Win+R"
  std::deque<std::string> combos;      // the last few combinations, oldest first
  std::deque<std::string> recentKeys;  // the last keys pressed, oldest first
  std::deque<std::string> typed{""};  // lines of the note window
  std::size_t caretLine = 0, caretColumn = 0;  // where the note's caret is; the column in code points
  double scrollLines = 0;      // how far the wheel has scrolled the list, in lines
  double scrollColumns = 0;    // and sideways, in characters
  std::uint64_t inputs = 0;    // input messages replayed so far; a frame shows all of them up to here
  std::uint64_t ignoredInputs = 0;
  std::deque<std::string> chat;       // "Técnico: …" / "Você: …"
  std::string clipboard;
  std::string transfer;        // a line about the file being received or sent
};

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  std::optional<std::string> encode(const std::vector<std::uint8_t>& rgb, int width, int height, int quality);

 private:
  void* handle_;
};

// Draws the desktop as it looks `seconds` after the session started, at the wall-clock time given, as
// RGB rows. `reuse` is a buffer to paint into, such as the last frame's pixels.
std::vector<std::uint8_t> paintDesktop(const DesktopState& s, int width, int height, double seconds,
                                       const std::string& clock, std::vector<std::uint8_t> reuse = {});

// Draws `number` as the frame code of common/frame_code.h into painted rows.
void paintFrameCode(std::vector<std::uint8_t>& rgb, int width, int height, std::uint32_t number);

void addChatLine(DesktopState& s, const std::string& line);

}  // namespace agent
