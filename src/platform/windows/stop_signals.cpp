#include "platform/stop_signals.h"

#include <windows.h>

#include <csignal>
#include <thread>

namespace tavrin::platform {

namespace {

std::function<void(int)>* handler = nullptr;

constexpr wchar_t kStopWindowClass[] = L"TavrinBridgeStopWindow";

// Ctrl+C and Ctrl+Break count as the interrupt; console close, log-off and shutdown as termination.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (!handler) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: (*handler)(SIGINT); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: (*handler)(SIGTERM); return TRUE;
  }
  return FALSE;
}

// A GUI-subsystem program has no console, so console events never reach it. Windows asks such a
// program to end through its top-level windows instead: WM_CLOSE (what taskkill sends without /F)
// and the end of the session count as termination.
LRESULT CALLBACK onStopWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      if (handler) (*handler)(SIGTERM);
      return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wParam && handler) (*handler)(SIGTERM);
      return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

// A hidden top-level window and its message loop, for the life of the process.
void runStopWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = onStopWindowMessage;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kStopWindowClass;
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  if (CreateWindowExW(0, kStopWindowClass, L"Tavrin Bridge", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr) ==
      nullptr) {
    return;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

void forwardStopSignals(std::function<void(int)> onSignal) {
  handler = new std::function<void(int)>(std::move(onSignal));  // lives for the process
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::thread(runStopWindow).detach();
}

}  // namespace tavrin::platform
