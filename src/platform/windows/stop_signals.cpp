#include "platform/stop_signals.h"

#include <windows.h>

#include <csignal>
#include <mutex>

namespace tavrin::platform {

namespace {

// The system calls the console handler on a thread of its own, at any time; the handler stays
// registered for the process, the callback only while a forwarding object lives.
std::mutex handlerMu;
std::function<void(int)>* handler = nullptr;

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
  std::lock_guard lock(handlerMu);
  if (handler) (*handler)(signal);
  return TRUE;  // with no callback left the process is already ending: nothing more to do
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
}

StopSignalForwarding::~StopSignalForwarding() {
  std::lock_guard lock(handlerMu);
  handler = nullptr;
}

}  // namespace tavrin::platform
