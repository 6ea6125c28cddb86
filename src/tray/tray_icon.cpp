#include "tray/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/encoding.h"

namespace tavrin::tray {
namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour kYellow{0xff, 0xd6, 0x5a};  // the status page's mark
constexpr Colour kInk{0x10, 0x20, 0x2a};

// The drawing in unit coordinates (0..1 across the icon, y down).
constexpr double kSquareInset = 1.0 / 32;
constexpr double kCornerRadius = 0.19;
struct Box {
  double left, top, right, bottom;
  bool contains(double x, double y) const { return x >= left && x < right && y >= top && y < bottom; }
};
// On whole pixels at 32 pixels, so the tray size is crisp.
constexpr Box kBar{6 / 32.0, 6 / 32.0, 26 / 32.0, 12 / 32.0};
constexpr Box kStem{13 / 32.0, 6 / 32.0, 19 / 32.0, 26 / 32.0};

bool insideSquare(double x, double y) {
  const double lo = kSquareInset + kCornerRadius;
  const double hi = 1 - kSquareInset - kCornerRadius;
  const double dx = std::max({lo - x, 0.0, x - hi});
  const double dy = std::max({lo - y, 0.0, y - hi});
  if (x < kSquareInset || x >= 1 - kSquareInset || y < kSquareInset || y >= 1 - kSquareInset) return false;
  return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

bool insideLetter(double x, double y) { return kBar.contains(x, y) || kStem.contains(x, y); }

std::uint8_t channel(double value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0))); }

void put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(value & 0xff);
  out.push_back((value >> 8) & 0xff);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

}  // namespace

std::vector<std::uint8_t> drawTavrinIconRGBA(int size) {
  if (size <= 0) return {};
  constexpr int kSamples = 8;  // per axis: 64 samples per pixel give smooth edges
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int square = 0, letter = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) / size;
          const double y = (py + (sy + 0.5) / kSamples) / size;
          if (!insideSquare(x, y)) continue;
          ++square;
          if (insideLetter(x, y)) ++letter;
        }
      }
      // The letter lies wholly inside the square, so its share blends ink over yellow.
      const double ink = square ? static_cast<double>(letter) / square : 0;
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
      p[0] = channel(kYellow.r + (kInk.r - kYellow.r) * ink);
      p[1] = channel(kYellow.g + (kInk.g - kYellow.g) * ink);
      p[2] = channel(kYellow.b + (kInk.b - kYellow.b) * ink);
      p[3] = channel(255.0 * square / (kSamples * kSamples));
      if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
  }
  return pixels;
}

std::vector<std::uint8_t> tavrinIconResourceImage(int size) {
  const std::vector<std::uint8_t> rgba = drawTavrinIconRGBA(size);
  if (rgba.empty()) return {};
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(size) * size * 4;
  const int maskRowBytes = (size + 31) / 32 * 4;  // rows padded to 32 bits
  std::vector<std::uint8_t> out;
  out.reserve(40 + pixelBytes + static_cast<std::size_t>(maskRowBytes) * size);
  put32(out, 40);                // header size
  put32(out, size);              // width
  put32(out, 2 * size);          // height of the colour and mask halves together
  put16(out, 1);                 // planes
  put16(out, 32);                // bits per pixel
  put32(out, 0);                 // no compression
  put32(out, pixelBytes);        // image size
  put32(out, 3779);              // 96 dots per inch, as pixels per metre
  put32(out, 3779);
  put32(out, 0);                 // no palette
  put32(out, 0);
  for (int row = size - 1; row >= 0; --row) {  // bottom row first
    for (int x = 0; x < size; ++x) {
      const std::uint8_t* p = &rgba[(static_cast<std::size_t>(row) * size + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  // The AND mask marks fully transparent pixels, for renderers that ignore alpha.
  for (int row = size - 1; row >= 0; --row) {
    std::vector<std::uint8_t> bits(maskRowBytes, 0);
    for (int x = 0; x < size; ++x) {
      if (rgba[(static_cast<std::size_t>(row) * size + x) * 4 + 3] == 0) bits[x / 8] |= 0x80 >> (x % 8);
    }
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

std::vector<std::uint8_t> tavrinTrayIconImage() { return tavrinIconResourceImage(32); }

std::string_view tavrinTrayIconBase64() {
  static const std::string text = [] {
    const std::vector<std::uint8_t> image = tavrinTrayIconImage();
    return core::base64Encode(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  }();
  return text;
}

}  // namespace tavrin::tray
