/*
 * Packs several sizes of one drawn icon into a single .ico byte stream. The images are all made
 * before the first header byte is written, because the directory that precedes the image data
 * needs their lengths and offsets. One image that comes back empty makes the whole result empty.
 */
#include "icon_file.h"

#include <utility>

#include "core/png_encode.h"
#include "tray/tray_icon.h"

namespace tavrin::tray {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kBitmapSizes[] = {16, 24, 32, 48, 64, 128};
constexpr int kPNGSize = 256;

// Low byte first, as the .ico format requires whatever the host's byte order: 0x0120 goes out as
// 20 01.
void put16(Bytes& out, unsigned value) {
  out.push_back(value & 0xff);
  out.push_back((value >> 8) & 0xff);
}
void put32(Bytes& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

}  // namespace

std::vector<std::uint8_t> tavrinIconPNG(int size) {
  if (size <= 0) return {};
  auto png = core::encodePNG(drawTavrinIconRGBA(size), size, size, core::PixelFormat::rgba);
  if (!png) return {};
  return Bytes(png->begin(), png->end());
}

std::vector<std::uint8_t> tavrinIconFile() {
  std::vector<std::pair<int, Bytes>> images;
  for (int size : kBitmapSizes) images.emplace_back(size, tavrinIconResourceImage(size));
  images.emplace_back(kPNGSize, tavrinIconPNG(kPNGSize));
  for (const auto& [size, bytes] : images) {
    if (bytes.empty()) return {};
  }

  Bytes file;
  put16(file, 0);  // reserved
  put16(file, 1);  // an icon, not a cursor
  put16(file, static_cast<unsigned>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image: with 7 images, 6 +
  // 112 = 118.
  auto offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const auto& [size, bytes] : images) {
    const auto side = static_cast<std::uint8_t>(size >= 256 ? 0 : size);  // 0 stands for 256
    file.insert(file.end(), {side, side, 0, 0});                          // no palette, reserved
    put16(file, 1);                                                      // planes
    put16(file, 32);                                                     // bits per pixel
    put32(file, static_cast<std::uint32_t>(bytes.size()));
    put32(file, offset);
    offset += static_cast<std::uint32_t>(bytes.size());
  }
  // Must keep the order of the entries, since their offsets were summed that way.
  for (const auto& [size, bytes] : images) file.insert(file.end(), bytes.begin(), bytes.end());
  return file;
}

}  // namespace tavrin::tray
