#include <memory>
#include <string>

#include "core/log.h"
#include "tray/windows/tray_windows.h"
#include "tray/windows/win32_text.h"

namespace tavrin::tray {
namespace {

// Return the chosen command, accept the right button too, bottom edge at the cursor, left edge at it.
constexpr UINT kTrackFlags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_LEFTALIGN;
static_assert(kTrackFlags == 0x122);

struct MenuDestroyer {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using OwnedMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

// An empty text passes none, as separators need.
void appendMenu(HMENU menu, UINT flags, UINT_PTR id, const std::string& text) {
  const std::wstring wide = wideText(text);
  AppendMenuW(menu, flags, id, text.empty() ? nullptr : wide.c_str());
}

}  // namespace

void WindowsTray::showMenu() {
  OwnedMenu menu(CreatePopupMenu());
  if (!menu) return;
  for (const MenuItem& item : trayMenuItems(config_)) appendMenu(menu.get(), item.flags, item.id, item.text);
  SetMenuDefaultItem(menu.get(), menuIdOpenWeb, FALSE);

  POINT cursor;
  if (!GetCursorPos(&cursor)) return;
  HWND window = hWnd_.load();
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window);
  const UINT command = static_cast<UINT>(TrackPopupMenu(menu.get(), kTrackFlags, cursor.x, cursor.y, 0, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);

  if (const int action = trayAction(command); action != 0) {
    performTrayAction(
        action, [this](const std::string& destination) { openURL(destination); },
        [this](const TrayAbout& about) { showAbout(about); }, config_);
  }
}

void WindowsTray::openURL(const std::string& destination) {
  const std::wstring target = wideText(destination);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(hWnd_.load(), L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return;
  core::Logger::process().warn("failed to open fixed tray destination",
                               {{"destination", destination}, {"code", std::to_string(result)}});
}

}  // namespace tavrin::tray
