// Pixels written as a PNG file in memory: the pairing QR code, the icon file and the simulated map.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace tavrin::core {

enum class PixelFormat { gray, rgb, rgba };  // 1, 3 or 4 bytes a pixel, rows from the top

Result<std::string> encodePNG(std::span<const std::uint8_t> pixels, int width, int height, PixelFormat format);

}  // namespace tavrin::core
