// Text for and from the Windows API: UTF-8 to the API's UTF-16, and system error messages.
#pragma once

#include "tray/windows/win32_setup.h"

#include <string>
#include <string_view>

namespace tavrin::tray {

// The UTF-16 form of a UTF-8 text (see utf8ToUTF16); "" for a text holding a zero byte.
std::wstring wideText(std::string_view text);

// The system's message for an error code, in UTF-8, without the trailing line break.
std::string systemErrorText(DWORD code);

}  // namespace tavrin::tray
