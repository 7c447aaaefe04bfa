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

struct DesktopState {
  std::string computerName;
  std::string computerId;
  int monitor = 0;
  int monitors = 1;
  std::string viewer;          // who is connected, as the relay named them
  int pointerX = -1, pointerY = -1;
  bool pressed = false;
  std::string keys;            // keys held right now, e.g. "ControlLeft + KeyC"
  std::string lastCombo;       // the last keys pressed together
  std::deque<std::string> typed{""};  // lines of the note window, the last one being typed into
  std::deque<std::string> chat;       // "Técnico: …" / "Você: …"
  std::string clipboard;
  long wheel = 0;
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

// Appends typed text to the note window: line breaks start new lines, and lines keep a sane length.
void typeInto(DesktopState& s, const std::string& text);
void backspace(DesktopState& s);
void addChatLine(DesktopState& s, const std::string& line);

}  // namespace agent
