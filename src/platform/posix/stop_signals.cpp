#include "platform/stop_signals.h"

#include <csignal>
#include <thread>

namespace tavrin::platform {

void forwardStopSignals(std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a socket mid-write must be an error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives until the process ends; it only ever waits for signals.
  std::thread([onSignal = std::move(onSignal), set] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) onSignal(signal);
    }
  }).detach();
}

}  // namespace tavrin::platform
