#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/eventually.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

// Runs in a child process of its own: the signals go to the whole process.
[[noreturn]] void forwardThenStopForwarding() {
  std::atomic<int> interrupts{0};
  {
    StopSignalForwarding forwarding([&interrupts](int signal) {
      if (signal == SIGINT) ++interrupts;
    });
    ::kill(::getpid(), SIGINT);
    if (!testing::eventually([&] { return interrupts.load() == 1; })) std::_Exit(2);
  }
  // The callback's objects are gone: later signals reach nothing and end nothing.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(100ms);
  std::_Exit(interrupts.load() == 1 ? 0 : 3);
}

TEST(StopSignalForwardingDeathTest, ForwardsUntilDestroyedAndThenIgnoresTheSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forwardThenStopForwarding(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::platform
