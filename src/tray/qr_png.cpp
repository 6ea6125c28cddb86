#include "tray/qr_png.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/png_encode.h"

namespace tavrin::tray {

namespace {

constexpr int kQuietZone = 4;
constexpr unsigned char kBlack = 0;
constexpr unsigned char kWhite = 255;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One byte per pixel, row after row.
std::vector<unsigned char> drawModules(const QRcode& code, int size, int scale) {
  const int modules = code.width + 2 * kQuietZone;
  const int offset = (size - modules * scale) / 2;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * size, kWhite);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      if ((code.data[y * code.width + x] & 1) == 0) continue;
      const int left = offset + (x + kQuietZone) * scale;
      const int top = offset + (y + kQuietZone) * scale;
      for (int row = top; row < top + scale; ++row) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(row) * size + left, scale, kBlack);
      }
    }
  }
  return pixels;
}

}  // namespace

core::Result<std::string> qrCodePNG(std::string_view text, int size) {
  if (text.find('\0') != std::string_view::npos) return core::fail("QR text holds a NUL byte", core::ErrorKind::invalid);
  std::string input(text);
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return core::fail("QR encoding failed");
  const int scale = size / (code->width + 2 * kQuietZone);
  if (scale < 1) return core::fail("QR code does not fit the image", core::ErrorKind::tooLarge);
  return core::encodePNG(drawModules(*code, size, scale), size, size, core::PixelFormat::gray);
}

core::Result<std::string> qrCodeDataURL(std::string_view text, int size) {
  auto png = qrCodePNG(text, size);
  if (!png) return core::fail(png.error());
  return "data:image/png;base64," + core::base64Encode(*png);
}

}  // namespace tavrin::tray
