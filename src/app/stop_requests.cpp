/*
 * Two one-slot flags under one mutex feed a waiter: the first request in a slot stays until
 * waitForFirst takes it.
 */
#include "app/stop_requests.h"

#include <utility>

namespace tavrin::app {

void StopRequests::requestExit() {
  {
    std::lock_guard lock(mu_);
    if (exitPending_) return;
    exitPending_ = true;
  }
  cv_.notify_all();
}

void StopRequests::deliverSignal(int signal) {
  {
    std::lock_guard lock(mu_);
    if (signalPending_ != 0) return;
    signalPending_ = signal;
  }
  cv_.notify_all();
}

int StopRequests::waitForFirst() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return exitPending_ || signalPending_ != 0; });
  // A signal goes first; an Exit pending beside it stays set for the next call.
  if (signalPending_ != 0) return std::exchange(signalPending_, 0);
  exitPending_ = false;
  return 0;
}

}  // namespace tavrin::app
