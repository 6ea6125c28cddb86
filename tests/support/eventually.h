// Waiting in tests for what another thread or process does in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace tavrin::testing {

// Polls `condition` every 5 ms until it holds or `limit` has passed; its last answer.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace tavrin::testing
