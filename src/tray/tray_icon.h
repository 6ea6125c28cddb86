// The product's icon, drawn once in code: a yellow rounded square with a bold "T".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrin::tray {

// Straight (non-premultiplied) RGBA, rows from the top, size × size pixels.
std::vector<std::uint8_t> drawTavrinIconRGBA(int size);

// One image of the icon in the icon-resource format: a 40-byte bitmap header (height doubled for the
// colour and mask halves), bottom-up BGRA pixels, and a 1-bit AND mask with rows padded to 32 bits
// that marks fully transparent pixels. The application icon's 32-bit images are these.
std::vector<std::uint8_t> tavrinIconResourceImage(int size);

// The 32 × 32 tray image in the icon-resource format: a 40-byte bitmap header, 4096 bytes of
// bottom-up BGRA pixels and a 128-byte AND mask (4264 bytes in all).
std::vector<std::uint8_t> tavrinTrayIconImage();

// The same 4264 bytes as standard Base64 text (5688 characters).
std::string_view tavrinTrayIconBase64();

}  // namespace tavrin::tray
