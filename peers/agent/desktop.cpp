/*
 * Turns a snapshot of the simulated computer's state into RGB pixels and compresses them to JPEG.
 * The painter works from back to front, so later drawing covers earlier drawing, and it only reads
 * the state. It places its panels from the picture's size and leaves out those that don't fit. The
 * frame code goes over a finished painting, so it has to be drawn after the desktop and before the
 * encoding. The pixel buffer is moved in and out of a canvas at each painting step.
 */
#include "agent/desktop.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "agent/canvas.h"
#include "common/frame_code.h"

namespace agent {
namespace {

// Sets the note window's height only: the painting loop draws as many lines as `typed` holds, so
// the two must agree.
constexpr std::size_t kTypedLines = 10;
constexpr std::size_t kChatLines = 8;

// One background per monitor, so that switching monitors shows another picture.
const Rgb kBackgrounds[][2] = {
    {{22, 78, 140}, {8, 30, 70}},  {{30, 110, 70}, {8, 40, 25}},  {{120, 60, 130}, {40, 15, 50}},
    {{140, 90, 30}, {60, 30, 8}},  {{60, 60, 60}, {20, 20, 20}},
};

// The title bar takes the top 26 pixels. Callers start their text at y + 32 and make the window 40
// pixels taller than its lines: 32 above them and 8 below.
void window(Canvas& c, int x, int y, int w, int h, const std::string& title) {
  c.fillRect(x + 4, y + 4, w, h, {0, 0, 0});
  c.fillRect(x, y, w, h, {245, 245, 245});
  c.fillRect(x, y, w, 26, {50, 60, 80});
  c.text(x + 8, y + 6, title, {255, 255, 255}, 2, w - 16);
  c.frame(x, y, w, h, {30, 30, 30});
}

}  // namespace

// A failed initialisation leaves the handle null instead of throwing; encode() then returns
// nullopt on every call.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}
JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

// `rgb` must hold width * height * 3 bytes, because the pitch of 0 below tells TurboJPEG that the
// rows follow each other without padding.
std::optional<std::string> JpegEncoder::encode(const std::vector<std::uint8_t>& rgb, int width, int height, int quality) {
  if (!handle_) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With `out` null, TurboJPEG allocates the output itself, so both the failure path and the
  // success path must release it with tjFree.
  int rc = tjCompress2(static_cast<tjhandle>(handle_), rgb.data(), width, 0, height, TJPF_RGB, &out, &size,
                       TJSAMP_420, quality, TJFLAG_FASTDCT);
  if (rc != 0) {
    if (out) tjFree(out);
    return std::nullopt;
  }
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  return jpeg;
}

// Drops the oldest lines beyond kChatLines, the number that the chat panel's height is computed
// for.
void addChatLine(DesktopState& s, const std::string& line) {
  s.chat.push_back(line);
  while (s.chat.size() > kChatLines) s.chat.pop_front();
}

std::vector<std::uint8_t> paintDesktop(const DesktopState& s, int width, int height, double seconds,
                                       const std::string& clock, std::vector<std::uint8_t> reuse) {
  Canvas c(width, height, std::move(reuse));
  // The gradient covers every pixel, so nothing of what the buffer held shows through.
  const auto& bg = kBackgrounds[static_cast<std::size_t>(s.monitor) % std::size(kBackgrounds)];
  c.verticalGradient(bg[0], bg[1]);
  int scale = width >= 1000 ? 2 : 1;
  int line = 10 * scale;

  // Heading: which computer and which monitor.
  std::string heading = s.computerName + "  (" + s.computerId + ")";
  if (s.monitors > 1) heading += "  -  Monitor " + std::to_string(s.monitor + 1) + " de " + std::to_string(s.monitors);
  c.text(16, 16, heading, {255, 255, 255}, scale + 1, width - 32);
  if (!s.viewer.empty()) c.text(16, 16 + 12 * (scale + 1), "Conectado: " + s.viewer, {220, 230, 255}, scale, width - 32);

  // A tile that bounces across the screen, so that every frame differs from the last.
  int tile = 40 * scale;
  // The tile keeps 16 pixels from either side. At a width of 1920 it is 80 wide and the span is
  // 1808, so tx runs from 16 to 1824. The phase goes from 0 to 2 in 8 seconds, the second half
  // leading back: at 6 seconds it is 1.5, which gives 0.5 * 1808 + 16 = 920.
  double span = std::max(1, width - tile - 32);
  double phase = std::fmod(seconds * 0.25, 2.0);
  int tx = 16 + static_cast<int>((phase < 1 ? phase : 2 - phase) * span);
  int ty = height / 2 - tile / 2 + static_cast<int>(std::sin(seconds * 2.0) * height / 8);
  c.fillRect(tx, ty, tile, tile, {255, 170, 0});
  c.frame(tx, ty, tile, tile, {120, 60, 0});

  // The note window shows what the technician typed, with its caret (blinking).
  const int glyph = 6 * scale;
  int nw = std::min(width - 32, 100 * 6 * scale / 2 + 24);
  int nh = static_cast<int>(kTypedLines) * line + 40;
  int nx = 16, ny = 16 + 30 * (scale + 1);
  // Without room above the taskbar the whole window is left out, and what comes below moves up
  // into its place.
  bool noteShown = ny + nh < height - 40;
  if (noteShown) {
    window(c, nx, ny, nw, nh, "Bloco de notas");
    int y = ny + 32;
    for (std::size_t i = 0; i < s.typed.size(); ++i) {
      c.text(nx + 8, y, s.typed[i], {20, 20, 20}, scale, nw - 16);
      // Half a second on, half a second off.
      if (i == s.caretLine && static_cast<long>(seconds * 2) % 2 == 0) {
        // A bar in the gap before the caret's character.
        int cx = nx + 8 + static_cast<int>(s.caretColumn) * glyph - std::max(1, scale / 2) - 1;
        if (cx < nx + nw - 8) c.fillRect(cx, y - scale, std::max(1, scale / 2) + 1, 9 * scale, {0, 90, 200});
      }
      y += line;
    }
  }

  // Key combinations as they arrive: the last one large, the ones before it beside.
  int by = ny + (noteShown ? nh : 0) + 14;
  // Needs 24 * scale pixels of free height above the five status lines.
  if (!s.lastCombo.empty() && by + 24 * scale < height - 40 - 5 * line) {
    c.text(16, by, "Atalho: " + s.lastCombo, {255, 220, 60}, scale + 1, width / 2);
    std::string before;
    // Leaves out the last entry, which is the one shown large. Writing i + 1 on the left keeps an
    // empty deque from wrapping size() - 1 around.
    for (std::size_t i = 0; i + 1 < s.combos.size(); ++i) before += (before.empty() ? "" : "   ") + s.combos[i];
    if (!before.empty()) c.text(16, by + 12 * (scale + 1), "Antes: " + before, {255, 235, 170}, scale, width / 2);
  }

  // Chat panel on the right.
  int cw = std::min(width / 3, 60 * 6 * scale / 2 + 24);
  int ch = static_cast<int>(kChatLines) * line + 40;
  int cx = width - cw - 16, cy = ny;
  bool chatShown = cx > nx + 40 && cy + ch < height - 40;
  if (chatShown) {
    window(c, cx, cy, cw, ch, "Chat com o suporte");
    int y = cy + 32;
    for (const auto& l : s.chat) {
      c.text(cx + 8, y, l, {20, 20, 20}, scale, cw - 16);
      y += line;
    }
  }

  // A long list under the chat that the wheel scrolls, up and down and sideways.
  int statusTop = height - 40 - 5 * line;
  int ly = chatShown ? cy + ch + 12 : ny;
  // At 1920 x 1080 this is (940 - 10 - 318 - 40) / 20 = 28, cut to 8. On a short screen the result
  // can be negative, and the check for two rows then hides the list.
  int rows = std::min(8, (statusTop - 10 - ly - 40) / line);
  if (chatShown && rows >= 2) {
    int lh = rows * line + 40;
    window(c, cx, ly, cw, lh, "Lista (roda do mouse)");
    int first = static_cast<int>(s.scrollLines);
    int shift = static_cast<int>(s.scrollColumns);
    for (int r = 0; r < rows; ++r) {
      std::string item = "Item " + std::to_string(first + r + 1) + ": uma linha longa para rolar para os lados -> fim";
      // A shift past the end gives an empty row, where substr would throw. The shift must not be
      // negative, as the cast would make it huge.
      item = shift < static_cast<int>(item.size()) ? item.substr(static_cast<std::size_t>(shift)) : std::string();
      c.text(cx + 8, ly + 32 + r * line, item, {20, 20, 20}, scale, cw - 28);
    }
    // The scroll bar: its thumb says where in the list the view is.
    int track = lh - 34;
    int thumb = std::max(4 * scale, track * rows / static_cast<int>(kScrollListItems));
    // Dividing by kScrollListItems - 1 puts the thumb exactly at the track's end when scrollLines
    // is 199.
    int top = ly + 30 + static_cast<int>((track - thumb) * s.scrollLines / (kScrollListItems - 1));
    c.fillRect(cx + cw - 14, ly + 30, 8, track, {215, 215, 215});
    c.fillRect(cx + cw - 14, top, 8, thumb, {90, 100, 130});
  }

  // Status lines above the taskbar: keys, pointer, clipboard, ignored input, transfers.
  int sy = statusTop;
  auto status = [&](const std::string& t) {
    // A line that would touch the note window's area is skipped but still takes up its row, so the
    // lines below it keep their places.
    if (sy > ny + nh) c.text(16, sy, t, {255, 255, 255}, scale, width - 32);
    sy += line;
  };
  std::string recent;
  for (const auto& k : s.recentKeys) recent += (recent.empty() ? "" : " ") + k;
  status("Teclas: " + (s.keys.empty() ? std::string("-") : s.keys) + (recent.empty() ? "" : "   Recentes: " + recent));
  status("Ponteiro: " + (s.pointerX < 0 ? std::string("-") : std::to_string(s.pointerX) + ", " + std::to_string(s.pointerY)) +
         "   Botao: " + (s.button.empty() ? std::string("-") : s.button == "right" ? "direito" : s.button == "middle" ? "do meio" : "esquerdo") +
         "   Cliques: " + std::to_string(s.clicks) + (s.lastClick.empty() ? "" : " (ultimo: " + s.lastClick + ")"));
  status("Area de transferencia: " + (s.clipboard.empty() ? std::string("-") : s.clipboard.substr(0, 120)));
  if (s.ignoredInputs > 0) status("Entradas ignoradas: " + std::to_string(s.ignoredInputs));
  if (!s.transfer.empty()) status(s.transfer);

  // Taskbar with the clock.
  c.fillRect(0, height - 32, width, 32, {20, 20, 28});
  c.fillRect(8, height - 26, 20, 20, {0, 120, 215});
  c.text(36, height - 24, "Iniciar", {230, 230, 230}, 2);
  // A character at text scale 2 is 12 pixels wide, so a clock of 8 characters takes 96 and ends 12
  // pixels before the right edge.
  int clockWidth = static_cast<int>(clock.size()) * 12;
  c.text(width - clockWidth - 12, height - 24, clock, {255, 255, 255}, 2);

  // The pointer last, above everything; a button held down shows as a ring in its own colour.
  if (s.pointerX >= 0) {
    c.pointer(s.pointerX, s.pointerY, false, scale);
    if (!s.button.empty()) {
      Rgb ring = s.button == "right" ? Rgb{255, 80, 130} : s.button == "middle" ? Rgb{0, 200, 255} : Rgb{255, 200, 0};
      // Each outline lies one pixel inside the one before, which makes the ring 2 * scale thick.
      for (int i = 0; i < 2 * scale; ++i) c.frame(s.pointerX - 9 * scale + i, s.pointerY - 9 * scale + i, 19 * scale - 2 * i, 19 * scale - 2 * i, ring);
    }
  }
  return std::move(c).release();
}

// Draws the same code in two rows, one at each place that framecode gives. The caller's buffer is
// moved away at the start and only handed back by the last line, so an early return would lose the
// picture.
void paintFrameCode(std::vector<std::uint8_t>& rgb, int width, int height, std::uint32_t number) {
  Canvas c(width, height, std::move(rgb));
  const int cell = framecode::cellSize(width);
  const auto cells = framecode::cells(number);
  for (auto place : {framecode::topRow(width, height), framecode::bottomRow(width, height)}) {
    for (int i = 0; i < framecode::kCells; ++i) {
      Rgb colour = cells[i] ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
      c.fillRect(place.x + i * cell, place.y, cell, cell, colour);
    }
  }
  rgb = std::move(c).release();
}

}  // namespace agent
