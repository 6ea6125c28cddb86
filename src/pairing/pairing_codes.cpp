/*
 * Makes random tokens and pairing codes, converts codes between their dashed and bare forms, and
 * compares secrets. randomPairingCode returns the dashed form, so it must pass through
 * normalizePairingCode before it can equal a normalized entry.
 */
#include "pairing/pairing_codes.h"

#include <openssl/crypto.h>

#include "core/encoding.h"
#include "platform/random.h"

namespace tavrin::pairing {

core::Result<std::string> randomBase64URL(std::size_t count) {
  auto bytes = platform::randomBytes(count);
  if (!bytes) return core::fail(bytes.error());
  return core::base64URLEncode(*bytes);
}

core::Result<std::string> randomPairingCode() {
  auto bytes = platform::randomBytes(8);
  if (!bytes) return core::fail(bytes.error());
  std::string code;
  for (unsigned char b : *bytes) {
    // 256 is a multiple of 32, so every character is equally likely.
    code += kPairingCodeAlphabet[b % kPairingCodeAlphabet.size()];
  }
  return formatPairingCode(code);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string normalizePairingCode(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  std::string code;
  for (char c : text) {
    // " abcd-ef gh " becomes "ABCDEFGH". Characters outside the alphabet are kept, so such an
    // entry simply fails to match.
    if (c == '-' || c == ' ') continue;
    code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return code;
}

std::string formatPairingCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so the sizes must agree first. Timing can
  // reveal a wrong length, but not where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::pairing
