/*
 * Checks the generated icon file byte by byte against its directory and the separately drawn
 * images, then decodes the PNG icons with libpng and compares their pixels. The walk over the
 * directory carries the expected offset from entry to entry, so gaps and overlaps show up.
 */
#include "icon_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include "tray/tray_icon.h"
#include "little_endian.h"

namespace tavrin::tray {
namespace {

TEST(IconFile, SevenImagesAndTheTrayImageAmongThem) {
  const std::vector<std::uint8_t> file = tavrinIconFile();
  // The header takes 6 bytes and the seven entries 16 each, 118 in all. The assertion stops the
  // test before the unchecked reads below run past the end.
  ASSERT_GT(file.size(), 6u + 7 * 16);
  EXPECT_EQ(read16(file, 0), 0);
  EXPECT_EQ(read16(file, 2), 1);
  ASSERT_EQ(read16(file, 4), 7);

  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::uint32_t expectedOffset = 6 + 7 * 16;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    // Width and height are single bytes, so 256 is stored as 0.
    EXPECT_EQ(file[entry], sizes[i] % 256);
    EXPECT_EQ(file[entry + 1], sizes[i] % 256);
    EXPECT_EQ(read16(file, entry + 4), 1);
    EXPECT_EQ(read16(file, entry + 6), 32);
    const std::uint32_t length = read32(file, entry + 8);
    const std::uint32_t offset = read32(file, entry + 12);
    EXPECT_EQ(offset, expectedOffset);
    // The copy below needs the whole range to lie inside the file.
    ASSERT_LE(std::size_t{offset} + length, file.size());
    const std::vector<std::uint8_t> image(file.begin() + offset, file.begin() + offset + length);
    if (sizes[i] == 256) {
      const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
      EXPECT_TRUE(std::equal(signature.begin(), signature.end(), image.begin()));
    } else {
      EXPECT_EQ(image, tavrinIconResourceImage(sizes[i]));
    }
    if (sizes[i] == 32) {
      EXPECT_EQ(image, tavrinTrayIconImage());
    }
    expectedOffset = offset + length;
  }
  // The last image must end exactly at the end of the file.
  EXPECT_EQ(expectedOffset, file.size());
}

// The desktop icons are the tray drawing pixel for pixel, at every size the hicolor theme gets.
TEST(IconFile, PNGDecodesToTheDrawnIconAtEachSize) {
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> png = tavrinIconPNG(size);
    png_image image{};
    // libpng's simplified interface expects a zeroed struct with the version set before reading
    // begins.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    EXPECT_EQ(image.width, static_cast<png_uint_32>(size));
    EXPECT_EQ(image.height, static_cast<png_uint_32>(size));
    // The format must be chosen before the buffer is sized, as PNG_IMAGE_SIZE depends on it: size
    // 32 needs 32 * 32 * 4 = 4096 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(pixels, drawTavrinIconRGBA(size));
  }
}

TEST(IconFile, NoPNGForAnEmptySize) {
  EXPECT_TRUE(tavrinIconPNG(0).empty());
  EXPECT_TRUE(tavrinIconPNG(-16).empty());
}

}  // namespace
}  // namespace tavrin::tray
