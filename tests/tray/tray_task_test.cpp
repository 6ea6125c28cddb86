// The tray thread: start-up waits for the backend's answer; close stops it once and never hangs.
#include "tray/tray_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::tray {
namespace {

using namespace std::chrono_literals;

// Counts what happens to a backend, which may outlive the test's own reference to it.
struct BackendLog {
  std::atomic<int> starts{0}, runs{0}, stops{0}, destroyed{0};
  std::atomic<bool> runReturned{false};
  std::thread::id startThread, runThread;
  // Lets a loop that ignores stop() end, when the test says so.
  std::mutex releaseMutex;
  std::condition_variable releaseChanged;
  bool released = false;
  void release() {
    std::lock_guard lock(releaseMutex);
    released = true;
    releaseChanged.notify_all();
  }
};

class FakeBackend : public TrayBackend {
 public:
  FakeBackend(std::shared_ptr<BackendLog> log, core::Status startResult, bool honourStop)
      : log_(std::move(log)), startResult_(std::move(startResult)), honourStop_(honourStop) {}
  ~FakeBackend() override { ++log_->destroyed; }

  core::Status start() override {
    ++log_->starts;
    log_->startThread = std::this_thread::get_id();
    return startResult_;
  }
  void run() override {
    ++log_->runs;
    log_->runThread = std::this_thread::get_id();
    if (honourStop_) {
      std::unique_lock lock(mutex_);
      stopped_.wait(lock, [&] { return stopRequested_; });
    } else {
      // A loop stuck elsewhere: it ends only when the test releases it.
      std::unique_lock lock(log_->releaseMutex);
      log_->releaseChanged.wait(lock, [&] { return log_->released; });
    }
    log_->runReturned = true;
  }
  void stop() override {
    ++log_->stops;
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    stopped_.notify_all();
  }

 private:
  std::shared_ptr<BackendLog> log_;
  core::Status startResult_;
  bool honourStop_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopRequested_ = false;
};

TEST(TrayTask, StartFailureIsReturnedAndTheThreadHasEnded) {
  auto log = std::make_shared<BackendLog>();
  auto started = runTrayTask(std::make_unique<FakeBackend>(log, core::fail("add notification area icon: refused"), true));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "add notification area icon: refused");
  EXPECT_EQ(log->starts, 1);
  EXPECT_EQ(log->runs, 0);
  EXPECT_EQ(log->destroyed, 1);  // the thread was joined and let go of the backend
  EXPECT_NE(log->startThread, std::this_thread::get_id());
}

TEST(TrayTask, MissingBackendIsAnError) { EXPECT_FALSE(runTrayTask(nullptr)); }

TEST(TrayTask, RunsOnOneOtherThreadAndClosesOnce) {
  auto log = std::make_shared<BackendLog>();
  auto started = runTrayTask(std::make_unique<FakeBackend>(log, core::ok(), true));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(log->starts, 1);
  (*started)->close();
  EXPECT_TRUE(log->runReturned);
  EXPECT_EQ(log->runThread, log->startThread);
  EXPECT_NE(log->runThread, std::this_thread::get_id());
  (*started)->close();
  EXPECT_EQ(log->stops, 1);
  started->reset();
  EXPECT_EQ(log->destroyed, 1);
}

TEST(TrayTask, DestroyingTheControllerClosesIt) {
  auto log = std::make_shared<BackendLog>();
  {
    auto started = runTrayTask(std::make_unique<FakeBackend>(log, core::ok(), true));
    ASSERT_TRUE(started);
  }
  EXPECT_EQ(log->stops, 1);
  EXPECT_TRUE(log->runReturned);
  EXPECT_EQ(log->destroyed, 1);
}

// close() gives up after its two seconds; the backend stays alive until its loop ends by itself.
TEST(TrayTask, CloseReturnsWhileALoopIgnoresStopAndTheBackendOutlivesIt) {
  auto log = std::make_shared<BackendLog>();
  auto started = runTrayTask(std::make_unique<FakeBackend>(log, core::ok(), false));
  ASSERT_TRUE(started);
  (*started)->close();
  EXPECT_EQ(log->stops, 1);
  EXPECT_FALSE(log->runReturned);
  started->reset();
  EXPECT_EQ(log->destroyed, 0);
  log->release();
  for (int i = 0; i < 500 && log->destroyed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log->runReturned);
  EXPECT_EQ(log->destroyed, 1);
}

}  // namespace
}  // namespace tavrin::tray
