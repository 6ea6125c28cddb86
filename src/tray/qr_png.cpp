/*
 * Turns a text into a QR code image in steps: the text becomes a grid of modules, the grid a
 * buffer of gray pixels, and the buffer a PNG, which the data URL form wraps in Base64. The image
 * size is fixed by the caller and the module size follows from it, so a longer text gives smaller
 * modules. An encoder exception becomes an empty optional and then an error result.
 */
#include "tray/qr_png.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/encoding.h"
#include "core/png_encode.h"

namespace tavrin::tray {

namespace {

constexpr int kQuietZone = 4;
constexpr unsigned char kBlack = 0;
constexpr unsigned char kWhite = 255;

// One byte per pixel, row after row.
std::vector<unsigned char> drawModules(const qrcodegen::QrCode& code, int size, int scale) {
  const int width = code.getSize();
  const int modules = width + 2 * kQuietZone;
  // Centres the code and its quiet zone. A 21-module code at size 300 makes 29 modules, so scale
  // is 10 and offset 5, and the first module is drawn at pixel 45.
  const int offset = (size - modules * scale) / 2;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, kWhite);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!code.getModule(x, y)) continue;
      const int left = offset + (x + kQuietZone) * scale;
      const int top = offset + (y + kQuietZone) * scale;
      for (int row = top; row < top + scale; ++row) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(row) * size + left, scale, kBlack);
      }
    }
  }
  return pixels;
}

// Byte mode at level M in the smallest version that holds the text, the mask chosen by the
// standard's penalty rules.
std::optional<qrcodegen::QrCode> encode(std::string_view text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  try {
    // The final false keeps level M even where a higher level would fit in the same version.
    return qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::MEDIUM,
                                             qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false);
  } catch (const std::exception&) {  // the text is too long for the largest version
    return std::nullopt;
  }
}

}  // namespace

core::Result<std::string> qrCodePNG(std::string_view text, int size) {
  if (text.find('\0') != std::string_view::npos) return core::fail("QR text holds a NUL byte", core::ErrorKind::invalid);
  const auto code = encode(text);
  if (!code) return core::fail("QR encoding failed");
  const int scale = size / (code->getSize() + 2 * kQuietZone);
  // Must come before drawing, which needs a scale of at least 1 to stay inside the buffer. The
  // largest version takes 177 + 8 = 185 modules, so the default size always passes.
  if (scale < 1) return core::fail("QR code does not fit the image", core::ErrorKind::tooLarge);
  return core::encodePNG(drawModules(*code, size, scale), size, size, core::PixelFormat::gray);
}

core::Result<std::string> qrCodeDataURL(std::string_view text, int size) {
  auto png = qrCodePNG(text, size);
  if (!png) return core::fail(png.error());
  return "data:image/png;base64," + core::base64Encode(*png);
}

}  // namespace tavrin::tray
