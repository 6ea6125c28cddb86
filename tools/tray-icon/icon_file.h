// The application icon files drawn from the tray icon: the Windows .ico (the drawn icon at 16, 24,
// 32, 48, 64 and 128 pixels as 32-bit images, the resource images the tray uses, so the 32-pixel one
// is the tray icon byte for byte, and at 256 pixels as PNG) and single PNGs for Linux desktops.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin::tray {

// The whole .ico file; empty when an image could not be made.
std::vector<std::uint8_t> tavrinIconFile();

// The drawn icon at size × size pixels as a PNG file (the desktop's hicolor icons); empty when it
// could not be made.
std::vector<std::uint8_t> tavrinIconPNG(int size);

}  // namespace tavrin::tray
