#include "platform/stop_signals.h"

#include <windows.h>

#include <csignal>

namespace tavrin::platform {

namespace {

std::function<void(int)>* handler = nullptr;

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

}  // namespace

void forwardStopSignals(std::function<void(int)> onSignal) {
  handler = new std::function<void(int)>(std::move(onSignal));  // lives for the process
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace tavrin::platform
