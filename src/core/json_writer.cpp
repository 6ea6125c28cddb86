/*
 * Builds JSON text in one growing string. Every value and key first passes beforeValue, which
 * places commas from a stack holding one flag for each open object or array; strings then go
 * through appendJsonString and doubles through jsonNumber. The writer does not check the
 * structure: callers must pair each begin with its end and write a key before each object member's
 * value.
 */
#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavrin::core {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes exactly four digits, so the code must not exceed 0xffff; the callers here pass ASCII,
// 0xfffd, 0x2028 or 0x2029.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += hexDigits[(code >> 12) & 0xf];
  out += hexDigits[(code >> 8) & 0xf];
  out += hexDigits[(code >> 4) & 0xf];
  out += hexDigits[code & 0xf];
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, unsigned& codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  unsigned minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    // The lead byte gives the length and the top payload bits; the minimum is the smallest code
    // point that needs this length.
    length = 2, minimum = 0x80, codePoint = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the check keeps the loop from
  // reading past it.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3f);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode. The bytes c0 af decode to 0x2f,
  // below the minimum of 0x80, so they are not accepted as "/".
  if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
  return length;
}

// Printable ASCII that is written as it stands. A table, because scanning for these runs is the
// inner loop of every large document (a 4 MiB manifest's signed message).
constexpr auto plainBytes = [] {
  std::array<bool, 256> table{};
  // Entries from 0x80 up stay false, which sends those bytes to the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return table;
}();

bool needsNoEscape(unsigned char c) { return plainBytes[c]; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Runs of plain characters, the common case, are copied in one step.
    std::size_t plainEnd = i;
    while (plainEnd < text.size() && needsNoEscape(static_cast<unsigned char>(text[plainEnd]))) ++plainEnd;
    out.append(text.data() + i, plainEnd - i);
    i = plainEnd;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned codePoint = 0;
    std::size_t length = utf8SequenceLength(text, i, codePoint);
    if (length == 0) {
      appendUnicodeEscape(out, 0xfffd);
      ++i;
    } else if (codePoint == 0x2028 || codePoint == 0x2029) {
      appendUnicodeEscape(out, codePoint);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string jsonNumber(double value) {
  // JSON has no literal for NaN or the infinities.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  double magnitude = std::fabs(value);
  // Zero is named separately because it lies below the 1e-6 bound and would otherwise be written
  // with an exponent.
  bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                      : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  if (!plain) {
    // 1e+21 rather than 1e+021, as JavaScript writes it.
    auto e = text.find('e');
    // std::to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07"; the character
    // after the sign, at e + 2, is the zero to drop. "1e+21" has a 2 there and stays.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  }
  return text;
}

// For {"a":1,"b":2} the key "a" finds the flag false and sets it, 1 only clears afterKey_, and the
// key "b" finds the flag true and writes the comma. At the top level the stack is empty, so no
// comma is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needsComma_.empty()) {
    if (needsComma_.back()) out_ += ',';
    needsComma_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue, which must still see the flag of the enclosing container.
  needsComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // The enclosing container's flag is on top again, already true, so its next member gets a comma.
  needsComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  needsComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needsComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  beforeValue();
  out_ += jsonNumber(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // The text is neither checked nor escaped: it must be one complete JSON value.
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace tavrin::core
