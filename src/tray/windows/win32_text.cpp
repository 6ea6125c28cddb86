/*
 * Converts between UTF-8 and the wide strings of Windows, and turns system error codes into
 * messages that are never empty.
 */
#include "tray/windows/win32_text.h"

#include "tray/tray_text.h"

namespace tavrin::tray {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring wideText(std::string_view text) {
  const std::optional<std::u16string> units = utf8ToUTF16(text);
  if (!units) return {};
  return std::wstring(units->begin(), units->end());
}

std::string systemErrorText(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of its own buffer here, hence
  // the cast below. The text is copied out before LocalFree releases it.
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = utf16PointerString(buffer, static_cast<long>(length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace tavrin::tray
