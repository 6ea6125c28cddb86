/*
 * Splits an Origin text at its first colon into a lower-cased scheme and an authority kept as
 * sent, or gives nullopt once a part breaks the rules.
 */
#include "pairing/origin_text.h"

#include <cctype>

namespace tavrin::pairing {

namespace {

bool validScheme(std::string_view scheme) {
  // The cast matters: isalpha is undefined for negative char values.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool validAuthorityByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  // '/', '?' and '#' would start a path, query or fragment; '@' ends user information.
  return byte > 0x20 && byte < 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != '\\';
}

}  // namespace

std::optional<OriginParts> parseOrigin(std::string_view origin) {
  auto colon = origin.find(':');
  if (colon == std::string_view::npos || !validScheme(origin.substr(0, colon))) return std::nullopt;
  std::string_view rest = origin.substr(colon + 1);
  // "localhost:8080" gets this far with "localhost" as its scheme and fails here.
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view authority = rest.substr(2);
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    if (!validAuthorityByte(c)) return std::nullopt;
  }
  OriginParts parts;
  for (char c : origin.substr(0, colon)) parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  parts.hostPort = std::string(authority);
  return parts;
}

}  // namespace tavrin::pairing
