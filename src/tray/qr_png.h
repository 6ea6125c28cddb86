// The pairing page's QR code: a text encoded at error-correction level M and drawn as a square
// black-on-white PNG, centred with a quiet zone of four modules.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::tray {

inline constexpr int kPairingQRSize = 300;

// The PNG file's bytes. Fails when the text cannot be encoded or its code does not fit `size`
// pixels at one pixel per module.
core::Result<std::string> qrCodePNG(std::string_view text, int size = kPairingQRSize);

// "data:image/png;base64," and the PNG in standard Base64.
core::Result<std::string> qrCodeDataURL(std::string_view text, int size = kPairingQRSize);

}  // namespace tavrin::tray
