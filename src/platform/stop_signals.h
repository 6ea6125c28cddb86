// The interrupt and termination signals delivered to a callback on a thread of their own. On
// Windows: console Ctrl+C / Ctrl+Break, close, log-off and shutdown events, and for a program
// without a console WM_CLOSE to its hidden stop window (taskkill without /F) and the session's end.
#pragma once

#include <functional>

namespace tavrin::platform {

// Call before any other thread starts: the signals are then taken from every thread.
// `onSignal` receives the signal number; it must not block.
void forwardStopSignals(std::function<void(int)> onSignal);

}  // namespace tavrin::platform
