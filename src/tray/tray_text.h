// UTF-8 ↔ UTF-16 for the desktop APIs that take UTF-16, written here so it is tested on every
// platform: the fixed text fields of an icon record, and text handed over as a pointer.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::tray {

// The UTF-16 form of `text` without a terminator. A text holding a zero byte cannot be passed as a
// C string and gives nullopt. Every byte that does not start a well-formed UTF-8 sequence (also
// overlong forms, surrogates and values above U+10FFFF) becomes one U+FFFD, so nothing is dropped
// silently and no unpaired surrogate is produced.
std::optional<std::u16string> utf8ToUTF16(std::string_view text);

// UTF-8 of UTF-16 units; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUTF8(std::u16string_view units);

// `text` in UTF-16 with its terminating zero, cut to at most `fieldUnits` units with the last one zero.
// A cut never leaves half of a surrogate pair: the lone high half is zeroed too.
std::optional<std::u16string> utf16ForField(std::string_view text, std::size_t fieldUnits);

// Writes `text` into a fixed, zero-terminated UTF-16 field (see utf16ForField); units after the
// terminator are left as they were. Returns false, with the field unchanged, when the text holds a
// zero byte or the field has no room at all.
template <typename Unit>
  requires(sizeof(Unit) == 2)
bool copyUTF16(std::span<Unit> field, std::string_view text) {
  const std::optional<std::u16string> units = utf16ForField(text, field.size());
  if (!units) return false;
  for (std::size_t i = 0; i < units->size(); ++i) field[i] = static_cast<Unit>((*units)[i]);
  return true;
}

template <typename Unit, std::size_t N>
  requires(sizeof(Unit) == 2)
bool copyUTF16(Unit (&field)[N], std::string_view text) {
  return copyUTF16(std::span<Unit>(field), text);
}

template <typename Unit, std::size_t N>
  requires(sizeof(Unit) == 2)
bool copyUTF16(std::array<Unit, N>& field, std::string_view text) {
  return copyUTF16(std::span<Unit>(field), text);
}

// The UTF-8 text at `text` up to its first zero unit or `maxUnits` units, whichever comes first;
// "" for a null pointer or a maximum below 1.
template <typename Unit>
  requires(sizeof(Unit) == 2)
std::string utf16PointerString(const Unit* text, long maxUnits) {
  if (text == nullptr || maxUnits < 1) return {};
  std::u16string units;
  for (long i = 0; i < maxUnits && text[i] != 0; ++i) units.push_back(static_cast<char16_t>(text[i]));
  return utf16ToUTF8(units);
}

}  // namespace tavrin::tray
