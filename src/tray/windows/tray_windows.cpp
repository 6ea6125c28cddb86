#include "tray/windows/tray_windows.h"

#include <objbase.h>

#include <mutex>

#include "core/encoding.h"
#include "core/log.h"
#include "tray/tray_icon.h"
#include "tray/tray_text.h"
#include "tray/windows/win32_text.h"

namespace tavrin::tray {
namespace {

#if defined(_WIN64)
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the icon record in its full current size");
static_assert(sizeof(WNDCLASSEXW) == 80);
#endif

static_assert(kTrayCallbackMessage == 0x8001);
constexpr UINT kIconFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
static_assert(kIconFlags == 0x17);

std::mutex currentTrayMutex;
WindowsTray* currentTray = nullptr;

void setCurrentTray(WindowsTray* tray) {
  std::lock_guard lock(currentTrayMutex);
  currentTray = tray;
}

// Clears the current tray only if it is still `tray`: a newer one may have taken its place.
void clearCurrentTray(WindowsTray* tray) {
  std::lock_guard lock(currentTrayMutex);
  if (currentTray == tray) currentTray = nullptr;
}

core::Error systemError(std::string_view prefix, DWORD code) {
  return core::Error(std::string(prefix) + ": " + systemErrorText(code));
}

struct TrayIcon {
  HICON handle = nullptr;
  bool owned = false;
};

// The drawn icon, or the system's stock application icon when the image is unusable.
TrayIcon createTavrinIcon() {
  const std::optional<std::string> image = core::base64Decode(tavrinTrayIconBase64());
  if (image && !image->empty()) {
    auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(image->data()));
    HICON icon = CreateIconFromResourceEx(bytes, static_cast<DWORD>(image->size()), TRUE, 0x30000, 32, 32, 0);
    if (icon != nullptr) return {icon, true};
  }
  return {LoadIconW(nullptr, IDI_APPLICATION), false};
}

void onIconEvent(WindowsTray& tray, LPARAM lParam) {
  switch (LOWORD(lParam)) {
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP: tray.showMenu(); break;
    case WM_LBUTTONDBLCLK: tray.openURL(tray.config().webURL); break;
    default: break;
  }
}

}  // namespace

WindowsTray* currentWindowsTray() {
  std::lock_guard lock(currentTrayMutex);
  return currentTray;
}

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (WindowsTray* tray = currentWindowsTray()) {
    if (message == tray->taskbarCreatedMessage()) {
      tray->onTaskbarCreated();
      return 0;
    }
    if (message == kTrayCallbackMessage) {
      onIconEvent(*tray, lParam);
      return 0;
    }
  }
  switch (message) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_CLOSE: DestroyWindow(window); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

WindowsTray::WindowsTray(TrayConfig config) : config_(std::move(config)) {}

core::Status WindowsTray::start() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = trayWindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kTrayWindowClass;
  if (RegisterClassExW(&windowClass) == 0) {
    const DWORD code = GetLastError();
    if (code != ERROR_CLASS_ALREADY_EXISTS) return std::unexpected(systemError("register tray window", code));
  }
  HWND window = CreateWindowExW(0, kTrayWindowClass, kTrayWindowClass, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return std::unexpected(systemError("create tray window", GetLastError()));
  hWnd_ = window;

  const TrayIcon icon = createTavrinIcon();
  icon_ = icon.handle;
  iconOwned_ = icon.owned;
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  fillIconRecord();

  setCurrentTray(this);
  // A taskbar that is not there yet (the Bridge started before Explorer) announces itself with
  // TaskbarCreated: the window stays to hear it, and the icon comes then, with its balloon.
  if (core::Status added = addIcon(true); !added) {
    core::Logger::process().info("notification area icon waits for the notification area",
                                 {{"reason", added.error().message()}});
  } else {
    iconShown_ = true;
  }
  return {};
}

void WindowsTray::onTaskbarCreated() {
  // The first icon shown brings the balloon, however late; an Explorer restart brings only the icon.
  const bool first = !iconShown_;
  if (core::Status added = addIcon(first); !added) {
    core::Logger::process().warn("failed to show notification area icon", {{"error", added.error().message()}});
    return;
  }
  if (first) core::Logger::process().info("notification area icon shown");
  iconShown_ = true;
}

void WindowsTray::fillIconRecord() {
  data_ = NOTIFYICONDATAW{};
  data_.cbSize = sizeof data_;
  data_.hWnd = hWnd_;
  data_.uID = kTrayIconId;
  data_.uFlags = kIconFlags;
  data_.uCallbackMessage = kTrayCallbackMessage;
  data_.hIcon = icon_;
  data_.dwInfoFlags = NIIF_INFO;
  copyUTF16(data_.szTip, trayTooltip(config_));
  copyUTF16(data_.szInfoTitle, trayBalloonTitle());
  copyUTF16(data_.szInfo, trayBalloonText());
}

core::Status WindowsTray::addIcon(bool withBalloon) {
  NOTIFYICONDATAW record = data_;  // the stored record stays as it is
  if (!withBalloon) record.uFlags &= ~NIF_INFO;
  if (!Shell_NotifyIconW(NIM_ADD, &record)) return std::unexpected(systemError("add notification area icon", GetLastError()));
  record.uFlags &= ~NIF_INFO;
  record.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &record);  // older shells keep the first version; the icon still works
  return {};
}

void WindowsTray::run() {
  // The shell's opening of links may use COM, which it asks its callers to set up on their thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  MSG message;
  for (;;) {
    const BOOL fetched = GetMessageW(&message, nullptr, 0, 0);
    if (fetched == -1) {
      core::Logger::process().warn("notification area message loop failed", {{"error", systemErrorText(GetLastError())}});
      break;
    }
    if (fetched == 0) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  Shell_NotifyIconW(NIM_DELETE, &data_);
  if (HWND window = hWnd_.load(); IsWindow(window)) DestroyWindow(window);  // after a failed fetch
  if (iconOwned_) DestroyIcon(icon_);
  icon_ = nullptr;
  clearCurrentTray(this);
  if (SUCCEEDED(com)) CoUninitialize();
}

void WindowsTray::stop() { PostMessageW(hWnd_.load(), WM_CLOSE, 0, 0); }

core::Result<std::unique_ptr<TrayController>> startTray(const TrayConfig& config) {
  return runTrayTask(std::make_unique<WindowsTray>(config));
}

}  // namespace tavrin::tray
