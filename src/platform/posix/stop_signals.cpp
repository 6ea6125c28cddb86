#include "platform/stop_signals.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace tavrin::platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// A thread that waits for the signals, which every thread keeps blocked: a signal that arrives
// after the thread has ended stays pending and does nothing.
struct StopSignalForwarding::Forwarder {
  std::function<void(int)> onSignal;
  std::atomic<bool> ending{false};
  std::thread thread;

  void run() {
    const sigset_t set = stopSignals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (ending) return;  // the wake-up from the destructor, or a signal as the process ends
      onSignal(signal);
    }
  }
};

StopSignalForwarding::StopSignalForwarding(std::function<void(int)> onSignal)
    : forwarder_(std::make_unique<Forwarder>()) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a socket mid-write must be an error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  forwarder_->onSignal = std::move(onSignal);
  forwarder_->thread = std::thread([forwarder = forwarder_.get()] { forwarder->run(); });
}

StopSignalForwarding::~StopSignalForwarding() {
  forwarder_->ending = true;
  // Directed at the forwarding thread, which alone waits for it; it stays blocked everywhere.
  pthread_kill(forwarder_->thread.native_handle(), SIGTERM);
  forwarder_->thread.join();
}

}  // namespace tavrin::platform
