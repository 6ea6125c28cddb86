// Base64 (standard, padded) and base64url (unpadded), hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::core {

std::string base64Encode(std::string_view bytes);
// Strict: only the standard alphabet with correct padding; nullopt otherwise.
std::optional<std::string> base64Decode(std::string_view text);

std::string base64URLEncode(std::string_view bytes);  // no padding
std::optional<std::string> base64URLDecode(std::string_view text);

std::string hexEncode(std::string_view bytes);  // lower case

}  // namespace tavrin::core
