// Pairing codes and tokens: random text, the code's display and typed forms, and comparison
// that takes the same time wherever the texts differ.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::pairing {

// Capital letters without I and O, digits without 0 and 1.
inline constexpr std::string_view kPairingCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// `count` random bytes in unpadded base64url.
core::Result<std::string> randomBase64URL(std::size_t count);
// Eight random characters of the alphabet as "ABCD-EFGH".
core::Result<std::string> randomPairingCode();
// Trims white space, drops every "-" and space, upper-cases: what the user typed, as stored.
std::string normalizePairingCode(std::string_view text);
// An 8-character code as "ABCD-EFGH"; anything else unchanged.
std::string formatPairingCode(std::string_view code);
// Equal lengths and equal bytes, without an early exit on the first difference.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tavrin::pairing
