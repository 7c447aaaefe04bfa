#pragma once
// A frame number drawn into the simulated desktop, so that a program watching the display can tell which
// frame it sees and when each one first appeared. The code is a row of square cells, white for 1 and black
// for 0: two sync cells (1, 0), 24 bits of the number (most significant first), then 8 check bits. Each
// frame carries it twice, at the top left and at the bottom of the picture; a display that shows two
// different numbers at once shows parts of two frames (a torn paint).
//
// Cells are large enough to survive JPEG and the window scaling the picture down: the reader samples
// each cell at its centre.
#include <array>
#include <cstdint>

namespace framecode {

constexpr int kDataBits = 24;
constexpr int kCheckBits = 8;
constexpr int kCells = 2 + kDataBits + kCheckBits;
constexpr std::uint32_t kMask = (1u << kDataBits) - 1;

// Cell side in pixels for a picture of the given width.
constexpr int cellSize(int width) { return width / 120 < 8 ? 8 : width / 120; }

constexpr std::uint32_t check(std::uint32_t n) { return ((n & kMask) * 2654435761u) >> 24; }

// The cells of a number, left to right.
constexpr std::array<bool, kCells> cells(std::uint32_t n) {
  std::array<bool, kCells> out{};
  out[0] = true;
  out[1] = false;
  n &= kMask;
  for (int i = 0; i < kDataBits; ++i) out[2 + i] = (n >> (kDataBits - 1 - i)) & 1u;
  std::uint32_t c = check(n);
  for (int i = 0; i < kCheckBits; ++i) out[2 + kDataBits + i] = (c >> (kCheckBits - 1 - i)) & 1u;
  return out;
}

// Where the two rows of cells lie in a picture of the given size, in its pixels: the top one at the top
// left corner, the bottom one centred on the last rows (clear of a taskbar's items at its ends).
struct Place {
  int x, y;
};
constexpr Place topRow(int, int) { return {0, 0}; }
constexpr Place bottomRow(int width, int height) {
  int cell = cellSize(width);
  int x = (width - kCells * cell) / 2;
  return {x < 0 ? 0 : x, height - cell};
}

// The number that cells read, or -1 when they are not a valid code.
constexpr long decode(const std::array<bool, kCells>& in) {
  if (!in[0] || in[1]) return -1;
  std::uint32_t n = 0, c = 0;
  for (int i = 0; i < kDataBits; ++i) n = (n << 1) | (in[2 + i] ? 1u : 0u);
  for (int i = 0; i < kCheckBits; ++i) c = (c << 1) | (in[2 + kDataBits + i] ? 1u : 0u);
  return c == check(n) ? static_cast<long>(n) : -1;
}

}  // namespace framecode
