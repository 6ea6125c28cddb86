// The two ways a stop is asked for: the tray's Exit (a one-slot stop queue; more requests while one
// is pending are dropped) and the interrupt or termination signal (a one-slot signal queue).
// The shutdown task waits for the first of either.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tavrin::app {

class StopRequests {
 public:
  // Never blocks; a second request while one is pending is dropped.
  void requestExit();
  void deliverSignal(int signal);
  // Blocks until a stop was asked for; returns the signal number, or 0 for an Exit request.
  int waitForFirst();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool exitPending_ = false;
  int signalPending_ = 0;
};

}  // namespace tavrin::app
