/*
 * Tests how a context ends, by cancellation, by deadline or with its source, and how that reaches
 * child contexts, waiters and registered callbacks. The threaded cases also fix what unregistering
 * a callback guarantees.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context background;
  EXPECT_FALSE(background.done());
  EXPECT_FALSE(background.err().has_value());
  EXPECT_FALSE(background.waitFor(1ms));
}

TEST(Context, CancelEndsContextAndChildrenAndRunsCallbacksOnce) {
  CancelSource parent;
  CancelSource child(parent.context());
  std::atomic<int> calls = 0;
  auto handle = child.context().onDone([&] { ++calls; });
  // The join below returns only if cancelling the parent wakes a thread blocked on the child.
  std::thread waiter([&] { child.context().wait(); });
  parent.cancel();
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(child.context().done());
  EXPECT_EQ(child.context().err()->kind(), ErrorKind::cancelled);
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineEndsWithDeadlineKind) {
  auto source = withTimeout(Context(), 20ms);
  EXPECT_TRUE(source.context().waitFor(5s));
  EXPECT_EQ(source.context().err()->kind(), ErrorKind::deadline);
  EXPECT_EQ(source.context().err()->message(), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto parent = withTimeout(Context(), 20ms);
  // The child asks for an hour, so ending within 5 seconds shows that the parent's 20 ms still
  // apply.
  CancelSource child(parent.context(), SteadyClock::now() + 1h);
  EXPECT_TRUE(child.context().waitFor(5s));
  EXPECT_EQ(child.context().err()->kind(), ErrorKind::deadline);
}

TEST(Context, CallbackAfterEndRunsAtOnceAndResetUnregisters) {
  CancelSource source;
  int calls = 0;
  auto kept = source.context().onDone([&] { ++calls; });
  auto dropped = source.context().onDone([&] { calls += 10; });
  // Had the dropped callback run, calls would be 11 after the cancel and not 1.
  dropped.reset();
  source.cancel();
  EXPECT_EQ(calls, 1);
  auto late = source.context().onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

// Whoever unregisters a callback may destroy what it uses at once, even while another thread
// is still running it.
TEST(Context, UnregisteringWaitsForACallbackRunningElsewhere) {
  CancelSource source;
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  auto handle = source.context().onDone([&] {
    started = true;
    // The pause keeps the callback running while the main thread calls reset, so `finished` is
    // true afterwards only if reset waited.
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { source.cancel(); });
  while (!started) std::this_thread::yield();
  handle.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayUnregisterItself) {
  CancelSource source;
  CallbackHandle handle;
  int calls = 0;
  // cancel runs the callback on this same thread, so a reset that waited for the callback to end
  // would block forever.
  handle = source.context().onDone([&] {
    ++calls;
    handle.reset();  // must not wait for itself
  });
  source.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, DestroyingTheSourceCancels) {
  Context context;
  {
    CancelSource source;
    // The copy outlives its source and must still report the end.
    context = source.context();
  }
  EXPECT_TRUE(context.done());
}

}  // namespace
}  // namespace tavrin::core
