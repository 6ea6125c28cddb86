#include "tray/qr_png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <vector>

#include "core/encoding.h"

namespace tavrin::tray {
namespace {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  bool black(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] < 128; }
};

GrayImage decodePNG(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  image.format = PNG_FORMAT_GRAY;
  GrayImage gray{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  gray.pixels.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, gray.pixels.data(), 0, nullptr)) << image.message;
  return gray;
}

TEST(QRCodePNG, DrawsTheCodeCentredWithAQuietZoneOnA300PixelSquare) {
  const std::string text =
      "http://192.168.1.20:49152/mobile/Standard/#mobile-edition=Standard&mobile-pairing="
      "q3J0cX8Zr2mWc1nS0aUeYkT4vB7hLpGdEoIuNfHjKxA";
  auto png = qrCodePNG(text);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  auto image = decodePNG(*png);
  ASSERT_EQ(image.width, 300);
  ASSERT_EQ(image.height, 300);

  // The top-left finder pattern: its first dark pixel marks the code's corner, its first row is
  // seven modules wide.
  int left = -1, top = -1;
  for (int y = 0; y < image.height && top < 0; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.black(x, y)) {
        left = x;
        top = y;
        break;
      }
    }
  }
  ASSERT_GE(left, 0);
  int run = 0;
  while (image.black(left + run, top)) ++run;
  ASSERT_EQ(run % 7, 0);
  const int scale = run / 7;
  ASSERT_GE(scale, 1);
  EXPECT_GE(left, 4 * scale);  // quiet zone
  EXPECT_EQ(left, top);
  // The last dark pixel of the first row ends the top-right finder pattern: the code is a square
  // of whole modules, its quiet zone as wide on the right as on the left.
  int right = image.width - 1;
  while (!image.black(right, top)) --right;
  const int width = right + 1 - left;
  EXPECT_EQ(width % scale, 0);
  EXPECT_EQ((width / scale - 17) % 4, 0) << "a QR code is 17 + 4 * version modules wide";
  EXPECT_LE(std::abs((image.width - 1 - right) - left), scale);
  for (int x = right + 1 - run; x <= right; ++x) EXPECT_TRUE(image.black(x, top)) << x;
}

TEST(QRCodePNG, DataURLCarriesThePNGInStandardBase64) {
  auto png = qrCodePNG("hello");
  auto url = qrCodeDataURL("hello");
  ASSERT_TRUE(png && url);
  EXPECT_EQ(*url, "data:image/png;base64," + core::base64Encode(*png));
}

TEST(QRCodePNG, FailsForTextBeyondTheLargestCode) {
  EXPECT_FALSE(qrCodePNG(std::string(3000, 'x')).has_value());
  EXPECT_FALSE(qrCodePNG(std::string("a\0b", 3)).has_value());
  // A code that needs more modules than pixels does not fit.
  EXPECT_FALSE(qrCodePNG("hello", 20).has_value());
}

}  // namespace
}  // namespace tavrin::tray
