/*
 * Checks that the pixel buffer fits the stated size, then has libpng's simplified API write the
 * PNG into a string.
 */
#include "core/png_encode.h"

#include <png.h>

namespace tavrin::core {
namespace {

png_uint_32 pngFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::gray: return PNG_FORMAT_GRAY;
    case PixelFormat::rgb: return PNG_FORMAT_RGB;
    case PixelFormat::rgba: return PNG_FORMAT_RGBA;
  }
  return PNG_FORMAT_RGBA;
}

}  // namespace

Result<std::string> encodePNG(std::span<const std::uint8_t> pixels, int width, int height, PixelFormat format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = pngFormat(format);
  // The macro reads the width, height and format set above: a 10 by 10 rgb image needs exactly 300
  // bytes.
  if (width < 1 || height < 1 || pixels.size() != PNG_IMAGE_SIZE(image)) {
    return fail("PNG encoding failed: pixels do not match the image size", ErrorKind::invalid);
  }
  // The first call measures, the second writes.
  png_alloc_size_t length = 0;
  std::string png;
  for (int pass = 0; pass < 2; ++pass) {
    if (!png_image_write_to_memory(&image, pass == 0 ? nullptr : png.data(), &length, 0, pixels.data(), 0, nullptr)) {
      std::string cause = image.message;
      png_image_free(&image);
      return fail("PNG encoding failed: " + cause);
    }
    // After the first pass this makes room for the measured length; after the second it sets the
    // length actually written.
    png.resize(length);
  }
  return png;
}

}  // namespace tavrin::core
