// Clean-up steps registered during start-up, run in reverse order of registration on every way out.
#pragma once

#include <functional>
#include <vector>

namespace tavrin::app {

class Closers {
 public:
  Closers() = default;
  Closers(const Closers&) = delete;
  Closers& operator=(const Closers&) = delete;
  ~Closers() { runAll(); }

  void add(std::function<void()> closer) { closers_.push_back(std::move(closer)); }
  void runAll() {
    while (!closers_.empty()) {
      auto closer = std::move(closers_.back());
      closers_.pop_back();
      closer();
    }
  }
  // For a failure that ends the process at once, leaving the rest to the operating system.
  void abandon() { closers_.clear(); }

 private:
  std::vector<std::function<void()>> closers_;
};

}  // namespace tavrin::app
