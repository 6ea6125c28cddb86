// The application icon file: the drawn icon at 16, 24, 32, 48, 64 and 128 pixels as 32-bit images
// (the resource images the tray uses, so the 32-pixel one is the tray icon byte for byte) and at
// 256 pixels as PNG.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin::tray {

// The whole .ico file; empty when an image could not be made.
std::vector<std::uint8_t> tavrinIconFile();

}  // namespace tavrin::tray
