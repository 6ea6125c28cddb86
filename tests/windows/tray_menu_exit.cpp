// Chooses Exit from a running Bridge's notification-area menu as a person would: a right click on
// the icon opens the menu, then Up (from no selection, the last item) and Enter. Ends with 0 once
// the keys are sent to the open menu; 2 when no Bridge window shows, 3 when no menu opens.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "support/eventually.h"
#include "tray/windows/tray_windows.h"

namespace {

struct MenuSearch {
  DWORD process = 0;
  HWND menu = nullptr;
};

// A visible popup menu (the system's menu window class) of the Bridge's process.
BOOL CALLBACK findOpenMenu(HWND window, LPARAM searchAddress) {
  auto& search = *reinterpret_cast<MenuSearch*>(searchAddress);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t windowClass[16] = {};
  if (owner != search.process || !IsWindowVisible(window) || GetClassNameW(window, windowClass, 16) == 0 ||
      lstrcmpW(windowClass, L"#32768") != 0) {
    return TRUE;
  }
  search.menu = window;
  return FALSE;
}

}  // namespace

int main() {
  using tavrin::tray::kTrayCallbackMessage;
  using tavrin::testing::eventually;
  HWND tray = nullptr;
  eventually([&] { return (tray = FindWindowW(tavrin::tray::kTrayWindowClass, nullptr)) != nullptr; },
             std::chrono::seconds(60));
  if (!tray) {
    std::fputs("no notification-area window of a Bridge\n", stderr);
    return 2;
  }
  MenuSearch search;
  GetWindowThreadProcessId(tray, &search.process);
  PostMessageW(tray, kTrayCallbackMessage, tavrin::tray::kTrayIconId, WM_RBUTTONUP);
  eventually(
      [&] {
        EnumWindows(findOpenMenu, reinterpret_cast<LPARAM>(&search));
        return search.menu != nullptr;
      },
      std::chrono::seconds(10));
  if (!search.menu) {
    std::fputs("the icon's menu did not open\n", stderr);
    return 3;
  }
  PostMessageW(search.menu, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(search.menu, WM_KEYDOWN, VK_RETURN, 0);
  return 0;
}
