// The Windows notification-area icon: a hidden window on the tray thread, the icon with its tooltip
// and start-up balloon, the menu, the shell opening fixed destinations, and the About dialog.
#pragma once

#include "tray/windows/win32_setup.h"

#include <shellapi.h>

#include <atomic>
#include <string>

#include "tray/tray_model.h"
#include "tray/tray_task.h"

namespace tavrin::tray {

// The hidden window that owns the icon, and the message the shell sends it for the icon's events
// (the mouse event in the low word of lParam).
inline constexpr wchar_t kTrayWindowClass[] = L"TavrinBridgeNotificationWindow";
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;

class WindowsTray final : public TrayBackend {
 public:
  explicit WindowsTray(TrayConfig config);

  core::Status start() override;
  void run() override;
  void stop() override;

  // Adds the icon to the notification area; `withBalloon` shows the start-up balloon.
  core::Status addIcon(bool withBalloon);
  // The taskbar (re)appeared: adds the icon, with the balloon if none was shown yet.
  void onTaskbarCreated();
  void showMenu();
  void openURL(const std::string& destination);
  void showAbout(const TrayAbout& about);

  const TrayConfig& config() const { return config_; }
  UINT taskbarCreatedMessage() const { return taskbarCreated_; }

 private:
  void fillIconRecord();

  TrayConfig config_;
  std::atomic<HWND> hWnd_{nullptr};  // stop() reads it from other threads
  HICON icon_ = nullptr;
  bool iconOwned_ = false;
  NOTIFYICONDATAW data_{};
  UINT taskbarCreated_ = 0;
  bool iconShown_ = false;  // on the tray thread only
};

// The process's current tray, through which the window procedure and the About dialog's callback
// find it; null while none is running. Read and swapped under its own mutex.
WindowsTray* currentWindowsTray();

// The window procedure of the hidden window.
LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace tavrin::tray
