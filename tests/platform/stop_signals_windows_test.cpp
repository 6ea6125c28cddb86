#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>

#include "platform/stop_signals.h"
#include "support/eventually.h"

namespace tavrin::platform {
namespace {

// A program without a console is asked to end through its windows: WM_CLOSE, as taskkill sends
// it, is the termination signal. Needs a window station with a display (Xvfb under Wine).
TEST(StopSignals, WindowCloseIsTermination) {
  std::promise<int> received;
  auto signal = received.get_future();
  StopSignalForwarding forwarding([&received, once = std::make_shared<std::once_flag>()](int number) {
    std::call_once(*once, [&] { received.set_value(number); });
  });
  // The window comes on a thread of its own; a first window of a process may take seconds under Wine.
  HWND window = nullptr;
  tavrin::testing::eventually([&] { return (window = FindWindowW(L"TavrinBridgeStopWindow", nullptr)) != nullptr; },
                              std::chrono::seconds(30));
  ASSERT_NE(window, nullptr) << "no stop window";
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  EXPECT_EQ(owner, GetCurrentProcessId());
  EXPECT_FALSE(IsWindowVisible(window));
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_EQ(signal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(signal.get(), SIGTERM);
  EXPECT_TRUE(IsWindow(window)) << "the window stays for a later request";
}

// The child's status when the event arrived as the expected signal: not 0, which is also what an
// unhandled event ends a process with under Wine.
constexpr int kForwarded = 42;

// Runs in a child process: it leaves the console it was given for one of its own, so that the
// event reaches nobody else.
[[noreturn]] void sendConsoleEventToSelf(DWORD event, int expectedSignal) {
  std::atomic<int> received{0};
  StopSignalForwarding forwarding([&received](int number) { received = number; });
  FreeConsole();
  if (!AllocConsole()) std::_Exit(2);
  SetConsoleCtrlHandler(nullptr, FALSE);  // a parent may have turned Ctrl+C off for its children
  if (!GenerateConsoleCtrlEvent(event, 0)) std::_Exit(3);
  std::_Exit(tavrin::testing::eventually([&] { return received.load() == expectedSignal; }) ? kForwarded : 4);
}

// Ctrl+Break takes the same path; Wine cannot generate it (GenerateConsoleCtrlEvent fails).
TEST(StopSignalsDeathTest, CtrlCIsTheInterruptSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sendConsoleEventToSelf(CTRL_C_EVENT, SIGINT), ::testing::ExitedWithCode(kForwarded), "");
}

}  // namespace
}  // namespace tavrin::platform
