/*
 * Converts text between UTF-8 and UTF-16 and fits it into UTF-16 fields of limited size. Both
 * directions go through single code points: one is decoded, then appended in the other encoding.
 * Malformed input does not fail a conversion but turns into U+FFFD, whereas a NUL byte in UTF-8
 * input yields nullopt.
 */
#include "tray/tray_text.h"

namespace tavrin::tray {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one well-formed sequence at `at`; nullopt when the bytes there are not one. `length`
// receives the sequence's length.
std::optional<char32_t> decodeOne(std::string_view text, std::size_t at, std::size_t& length) {
  // `at` must be below the text's size, as nothing here checks it.
  const auto lead = static_cast<unsigned char>(text[at]);
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    length = 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The mask keeps the lead byte's value bits, and minimum is the smallest value that needs this
    // many bytes.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Has to precede the loop, which would otherwise read past the end of a truncated sequence.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!isContinuation(byte)) return std::nullopt;
    // The bytes E2 82 AC start from 2, then give 0x82 and finally 0x20AC.
    value = (value << 6) | (byte & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 for 0, as well as surrogates and values beyond Unicode's
  // range.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

void appendUTF16(std::u16string& out, char32_t value) {
  if (value < 0x10000) {
    out.push_back(static_cast<char16_t>(value));
    return;
  }
  // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
  // DE00.
  value -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
}

void appendUTF8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::u16string> utf8ToUTF16(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::u16string out;
  // Enough for any input: each unit written uses up at least one byte.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    if (const std::optional<char32_t> value = decodeOne(text, at, length)) {
      appendUTF16(out, *value);
      at += length;
    } else {
      appendUTF16(out, kReplacement);
      // A failed decode may have set length above 1, so it is ignored here. Decoding resumes at
      // the next byte, and a truncated E2 82 gives two replacement characters.
      at += 1;
    }
  }
  return out;
}

std::string utf16ToUTF8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // counts as unpaired.
    if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      appendUTF8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUTF8(out, kReplacement);
    } else {
      appendUTF8(out, unit);
    }
  }
  return out;
}

std::optional<std::u16string> utf16ForField(std::string_view text, std::size_t fieldUnits) {
  if (fieldUnits == 0) return std::nullopt;
  std::optional<std::u16string> units = utf8ToUTF16(text);
  if (!units) return std::nullopt;
  // The terminator counts towards the limit, so a text of fieldUnits - 1 units still fits whole.
  units->push_back(0);
  if (units->size() > fieldUnits) {
    units->resize(fieldUnits);
    units->back() = 0;
    // The cut may split a surrogate pair. With 3 units, "a" and U+1F600 are cut to a, D83D, 0, and
    // clearing the lone D83D leaves just "a".
    if (fieldUnits >= 2 && isHighSurrogate((*units)[fieldUnits - 2])) (*units)[fieldUnits - 2] = 0;
  }
  return units;
}

}  // namespace tavrin::tray
