// The interrupt and termination signals (on Windows: console Ctrl+C / Ctrl+Break, and close,
// log-off and shutdown events) delivered to a callback on a thread of their own.
#pragma once

#include <functional>

namespace tavrin::platform {

// Call before any other thread starts: the signals are then taken from every thread.
// `onSignal` receives the signal number; it must not block.
void forwardStopSignals(std::function<void(int)> onSignal);

}  // namespace tavrin::platform
