// A one-shot countdown for tests that start threads together.
//
// Not std::latch: the MinGW build of libstdc++ waits on atomics by checking the value outside the
// lock that its notifier never takes, so a wake-up can be lost and a test hang under Windows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavrin::testing {

class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void countDown() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) opened_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    opened_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  std::size_t count_;
};

}  // namespace tavrin::testing
