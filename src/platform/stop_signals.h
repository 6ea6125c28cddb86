// The interrupt and termination signals delivered to a callback on a thread of their own. On
// Windows: console Ctrl+C / Ctrl+Break, close, log-off and shutdown events, and for a program
// without a console WM_CLOSE to its hidden stop window (taskkill without /F) and the session's end.
#pragma once

#include <functional>
#include <memory>

namespace tavrin::platform {

// Forwards the stop signals to `onSignal` while it lives. Create it before any other thread
// starts (the signals are then taken from every thread) and destroy it before whatever
// `onSignal` uses: once the destructor returns, `onSignal` is never called again, and a stop
// signal that comes later is ignored, so a process that is already ending ends as it would have.
class StopSignalForwarding {
 public:
  // `onSignal` receives the signal number; it must not block.
  explicit StopSignalForwarding(std::function<void(int)> onSignal);
  ~StopSignalForwarding();
  StopSignalForwarding(const StopSignalForwarding&) = delete;
  StopSignalForwarding& operator=(const StopSignalForwarding&) = delete;

 private:
  struct Forwarder;
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace tavrin::platform
