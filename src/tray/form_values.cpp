/*
 * Converts between URL-encoded text and a map of keys to value lists. parseForm cuts the text into
 * pairs and decodes each half with queryUnescape; a bad pair costs only itself, as parsing goes on
 * and just clears `ok`. encodeForm walks the map and writes each pair through queryEscape, whose
 * output queryUnescape turns back into the same bytes.
 */
#include "tray/form_values.h"

#include <optional>

#include "http/message.h"

namespace tavrin::tray {

namespace {

std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape needs three characters from here: "%4" at the end has two and fails, "%41" gives
      // 4 * 16 + 1 = 65, "A".
      if (text.size() - i < 3) return std::nullopt;
      int high = http::hexDigitValue(text[i + 1]);
      int low = http::hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

ParsedForm parseForm(std::string_view text) {
  ParsedForm parsed;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Looked for before decoding, so an escaped "%3B" is accepted and decodes to ";".
    if (piece.find(';') != std::string_view::npos) {
      parsed.ok = false;
      continue;
    }
    if (piece.empty()) continue;
    auto equals = piece.find('=');
    auto key = queryUnescape(piece.substr(0, equals));
    auto value = queryUnescape(equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1));
    if (!key || !value) {
      parsed.ok = false;
      continue;
    }
    parsed.values[*key].push_back(std::move(*value));
  }
  return parsed;
}

std::string firstValue(const FormValues& values, std::string_view key) {
  auto found = values.find(key);
  if (found == values.end() || found->second.empty()) return {};
  return found->second.front();
}

std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, because a negative char shifted right would index outside `hex`; byte 0xC3 gives
    // 12 and 3, so "%C3".
    auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

std::string encodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      // After the first pair `out` holds at least "=", so this puts "&" between pairs only, even
      // when key and value are empty.
      if (!out.empty()) out += '&';
      out += queryEscape(key);
      out += '=';
      out += queryEscape(value);
    }
  }
  return out;
}

}  // namespace tavrin::tray
