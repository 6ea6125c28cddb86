#include "platform/stop_signals.h"

#include <windows.h>

#include <csignal>
#include <mutex>
#include <thread>

namespace tavrin::platform {

namespace {

// The system calls the console handler on a thread of its own, at any time; the handler stays
// registered for the process, the callback only while a forwarding object lives.
std::mutex handlerMu;
std::function<void(int)>* handler = nullptr;

constexpr wchar_t kStopWindowClass[] = L"TavrinBridgeStopWindow";

void forward(int signal) {
  std::lock_guard lock(handlerMu);
  if (handler) (*handler)(signal);
}

// Ctrl+C and Ctrl+Break count as the interrupt; console close, log-off and shutdown as termination.
BOOL WINAPI onConsoleEvent(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: signal = SIGINT; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signal = SIGTERM; break;
    default: return FALSE;
  }
  forward(signal);
  return TRUE;  // with no callback left the process is already ending: nothing more to do
}

// A GUI-subsystem program has no console, so console events never reach it. Windows asks such a
// program to end through its top-level windows instead: WM_CLOSE (what taskkill sends without /F)
// and the end of the session count as termination.
LRESULT CALLBACK onStopWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE: forward(SIGTERM); return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wParam) forward(SIGTERM);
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

struct StopSignalForwarding::Forwarder {
  std::function<void(int)> onSignal;
};

StopSignalForwarding::StopSignalForwarding(std::function<void(int)> onSignal)
    : forwarder_(std::make_unique<Forwarder>()) {
  forwarder_->onSignal = std::move(onSignal);
  {
    std::lock_guard lock(handlerMu);
    handler = &forwarder_->onSignal;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::thread(runStopWindow).detach();
}

StopSignalForwarding::~StopSignalForwarding() {
  std::lock_guard lock(handlerMu);
  handler = nullptr;
}

}  // namespace tavrin::platform
