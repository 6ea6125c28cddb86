/*
 * Checks the tray icon as raw bytes, from the drawing to the image built from it. The drawing is
 * top-down RGBA; the resource image is a 40-byte header, the same pixels bottom-up as BGRA, and a
 * one-bit mask. The tests compare these forms with each other, and probe a few pixels for shape
 * and colour.
 */
#include "tray/tray_icon.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "little_endian.h"

namespace tavrin::tray {
namespace {

struct RGBA {
  int r, g, b, a;
};
// Rows run from the top, four bytes per pixel, with no range check, so x and y must lie within 0
// and size - 1. In a 32 pixel image, x = 1 and y = 2 start at byte (2 * 32 + 1) * 4 = 260.
RGBA pixelAt(const std::vector<std::uint8_t>& rgba, int size, int x, int y) {
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIcon, ResourceImageHeader) {
  const std::vector<std::uint8_t> image = tavrinTrayIconImage();
  // 40 bytes of header, 32 * 32 * 4 = 4096 of pixels and 32 * 4 = 128 of mask.
  ASSERT_EQ(image.size(), 4264u);
  // Byte offset and expected value. The height at offset 8 is 64 for a 32 pixel icon because it
  // counts the colour rows and the mask rows together.
  const std::pair<std::size_t, std::uint32_t> fields32[] = {
      {0, 40}, {4, 32}, {8, 64}, {16, 0}, {20, 4096}, {24, 3779}, {28, 3779}, {32, 0}, {36, 0},
  };
  for (const auto& [offset, value] : fields32) EXPECT_EQ(read32(image, offset), value) << offset;
  EXPECT_EQ(read16(image, 12), 1);   // planes
  EXPECT_EQ(read16(image, 14), 32);  // bits per pixel
}

TEST(TrayIcon, Base64IsTheSameImage) {
  const std::string_view text = tavrinTrayIconBase64();
  // Base64 turns every three bytes, the last group padded, into four characters: 4264 bytes make
  // 1422 groups, so 5688.
  EXPECT_EQ(text.size(), 5688u);
  const std::optional<std::string> decoded = core::base64Decode(text);
  ASSERT_TRUE(decoded);
  const std::vector<std::uint8_t> image = tavrinTrayIconImage();
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->begin(), decoded->end()), image);
}

TEST(TrayIcon, PixelsAreTheDrawingBottomUpAndTheMaskFollowsAlpha) {
  const std::vector<std::uint8_t> image = tavrinTrayIconImage();
  const std::vector<std::uint8_t> rgba = drawTavrinIconRGBA(32);
  ASSERT_EQ(rgba.size(), 32u * 32 * 4);
  int transparent = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const RGBA drawn = pixelAt(rgba, 32, x, y);
      // The top row of the drawing is the last one in the file: y = 0 starts at 40 + 31 * 128 =
      // 4008.
      const std::size_t at = 40 + (static_cast<std::size_t>(31 - y) * 32 + x) * 4;
      EXPECT_EQ(image[at], drawn.b);
      EXPECT_EQ(image[at + 1], drawn.g);
      EXPECT_EQ(image[at + 2], drawn.r);
      EXPECT_EQ(image[at + 3], drawn.a);
      // The mask follows the pixels, four bytes per row and also bottom-up, with the leftmost
      // pixel in the highest bit.
      const std::uint8_t maskByte = image[40 + 4096 + (31 - y) * 4 + x / 8];
      const bool masked = maskByte & (0x80 >> (x % 8));
      EXPECT_EQ(masked, drawn.a == 0) << x << "," << y;
      transparent += drawn.a == 0;
    }
  }
  // Without a single clear pixel, the mask check above would never have seen a set bit.
  EXPECT_GT(transparent, 0);
}

TEST(TrayIcon, DrawingLooksLikeTheMark) {
  for (int size : {16, 32, 256}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> rgba = drawTavrinIconRGBA(size);
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(size) * size * 4);
    // Corners outside the rounded square are clear.
    for (const auto& [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) {
      EXPECT_EQ(pixelAt(rgba, size, x, y).a, 0);
    }
    // The stem of the "T" at the centre is dark and opaque.
    const RGBA stem = pixelAt(rgba, size, size / 2, size / 2);
    EXPECT_EQ(stem.a, 255);
    EXPECT_LT(stem.r + stem.g + stem.b, 3 * 0x40);
    // Beside the stem, below the bar, the square is the mark's yellow.
    const RGBA yellow = pixelAt(rgba, size, size / 5, size * 3 / 4);
    EXPECT_EQ(yellow.a, 255);
    EXPECT_EQ(yellow.r, 0xff);
    EXPECT_EQ(yellow.g, 0xd6);
    EXPECT_EQ(yellow.b, 0x5a);
  }
}

TEST(TrayIcon, EdgesAreAntialiased) {
  const std::vector<std::uint8_t> rgba = drawTavrinIconRGBA(64);
  int partial = 0;
  // Starts at the first alpha byte and steps from pixel to pixel, counting those neither clear nor
  // opaque.
  for (std::size_t i = 3; i < rgba.size(); i += 4) partial += rgba[i] > 0 && rgba[i] < 255;
  EXPECT_GT(partial, 8);
}

TEST(TrayIcon, ResourceImagesOfOtherSizes) {
  // A mask row takes one bit per pixel, rounded up to four bytes: 24 pixels need 4 bytes and 48
  // need 8.
  const std::pair<int, std::size_t> cases[] = {
      {16, 40 + 16 * 16 * 4 + 16 * 4},
      {24, 40 + 24 * 24 * 4 + 24 * 4},  // mask rows padded to 32 bits
      {48, 40 + 48 * 48 * 4 + 48 * 8},
      {128, 40 + 128 * 128 * 4 + 128 * 16},
  };
  for (const auto& [size, bytes] : cases) {
    const std::vector<std::uint8_t> image = tavrinIconResourceImage(size);
    EXPECT_EQ(image.size(), bytes) << size;
    EXPECT_EQ(read32(image, 8), static_cast<std::uint32_t>(2 * size));
  }
  // Sizes of zero or less give an empty result.
  EXPECT_TRUE(drawTavrinIconRGBA(0).empty());
  EXPECT_TRUE(tavrinIconResourceImage(-1).empty());
}

}  // namespace
}  // namespace tavrin::tray
