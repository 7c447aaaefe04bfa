// The frame code that the simulated agent paints into its frames and the display probe reads back: a
// number survives painting and JPEG at every desktop size, and a code read wrong by one cell is refused.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "agent/desktop.h"
#include "common/frame_code.h"

namespace {

// The cells of one code row, read at their centres from RGB rows, as the probe reads the display.
std::array<bool, framecode::kCells> readRow(const std::vector<unsigned char>& rgb, int width, framecode::Place at) {
  const int cell = framecode::cellSize(width);
  std::array<bool, framecode::kCells> bits{};
  for (int i = 0; i < framecode::kCells; ++i) {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(at.y + cell / 2) * width + at.x + i * cell + cell / 2) * 3];
    bits[i] = p[0] * 299 + p[1] * 587 + p[2] * 114 > 128 * 1000;
  }
  return bits;
}

std::vector<unsigned char> decodeJpeg(const std::string& jpeg, int width, int height) {
  tjhandle h = tjInitDecompress();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  int rc = tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), width, 0,
                         height, TJPF_RGB, 0);
  tjDestroy(h);
  EXPECT_EQ(rc, 0) << tjGetErrorStr();
  return rgb;
}

TEST(FrameCode, NumbersSurvivePaintingAndJpegAtEveryDesktopSize) {
  agent::DesktopState desktop;
  desktop.computerName = "Recepção";
  desktop.computerId = "123456789012";
  agent::JpegEncoder encoder;
  for (auto [width, height] : {std::pair{1280, 720}, {1920, 1080}, {3840, 2160}, {640, 480}}) {
    for (std::uint32_t number : {1u, 2u, 0x5a5a5au, framecode::kMask}) {
      auto pixels = agent::paintDesktop(desktop, width, height, 12.5, "10:42");
      agent::paintFrameCode(pixels, width, height, number);
      auto jpeg = encoder.encode(pixels, width, height, 70);
      ASSERT_TRUE(jpeg);
      auto rgb = decodeJpeg(*jpeg, width, height);
      for (auto place : {framecode::topRow(width, height), framecode::bottomRow(width, height)})
        EXPECT_EQ(framecode::decode(readRow(rgb, width, place)), static_cast<long>(number))
            << width << "x" << height << " at " << place.x << "," << place.y;
    }
  }
}

TEST(FrameCode, AnyOneCellReadWrongIsRefused) {
  for (std::uint32_t number : {0u, 1u, 77u, 123456u, 0xabcdefu, framecode::kMask}) {
    auto cells = framecode::cells(number);
    ASSERT_EQ(framecode::decode(cells), static_cast<long>(number));
    for (int i = 0; i < framecode::kCells; ++i) {
      auto wrong = cells;
      wrong[i] = !wrong[i];
      EXPECT_EQ(framecode::decode(wrong), -1) << "number " << number << ", cell " << i;
    }
  }
  // A row of one colour (the page background, a blank area) is no code.
  EXPECT_EQ(framecode::decode({}), -1);
  std::array<bool, framecode::kCells> white{};
  white.fill(true);
  EXPECT_EQ(framecode::decode(white), -1);
}

}  // namespace
