#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "platform/stop_signals.h"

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
  for (int attempt = 0; attempt < 600 && window == nullptr; ++attempt) {
    window = FindWindowW(L"TavrinBridgeStopWindow", nullptr);
    if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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

}  // namespace
}  // namespace tavrin::platform
