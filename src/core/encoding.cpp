/*
 * Converts bytes to Base64, base64url or hexadecimal text, and the first two back to bytes. The
 * public functions choose an alphabet and whether padding is used; one encoder and one decoder
 * serve both variants. Decoding gives nullopt on the first thing that does not fit and never a
 * partial result.
 */
#include "core/encoding.h"

#include <array>
#include <cstdint>

namespace tavrin::core {

namespace {

constexpr std::string_view standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four digits; a rest of one byte gives two digits and a rest of two gives
// three. "M" (0x4d) makes v 0x4d0000, whose top digits are 19 and 16: "TQ", or "TQ==" padded.
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Through unsigned char, so that a byte from 0x80 up does not sign-extend over its neighbours.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

  std::size_t padding = 0;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // At most two "=" are taken off; a further one fails the alphabet lookup below.
    text.remove_suffix(padding);
  } else if (text.size() % 4 == 1) {
    // A single left-over digit carries 6 bits, too few for a byte.
    return std::nullopt;
  }

  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = value[c];
    if (v < 0) return std::nullopt;
    buffer = buffer << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    // "TQ" gives 19, then 16: the buffer is 1232 with 12 bits, so 1232 >> 4 = 77 ("M") comes out
    // and 4 zero bits remain. "TR" would leave a 1 there and is refused.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buffer >> bits & 0xff);
    }
  }
  // Leftover bits must be zero so that each text has one decoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, standardAlphabet, true); }
std::optional<std::string> base64Decode(std::string_view text) { return decode(text, standardAlphabet, true); }
std::string base64URLEncode(std::string_view bytes) { return encode(bytes, urlAlphabet, false); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decode(text, urlAlphabet, false); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tavrin::core
