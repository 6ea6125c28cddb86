/*
 * Runs a tray backend on its own thread and gives the caller a controller that stops it.
 * runTrayTask blocks on a future until start() has answered: a failure joins the thread and
 * returns the error, a success returns the controller. The thread then stays in run() and sets a
 * shared flag at its end, and closing waits for that flag before it joins or detaches.
 */
#include "tray/tray_task.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tavrin::tray {
namespace {

constexpr auto closeWait = std::chrono::seconds(2);

// What the tray thread and its controller share. The thread holds its own reference, so a backend
// whose run() outlives close() stays alive until run() returns.
struct TrayTaskState {
  explicit TrayTaskState(std::unique_ptr<TrayBackend> b) : backend(std::move(b)) {}

  void markFinished() {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a waiter cannot miss the change between testing the flag and going
    // to sleep.
    finished = true;
    finishedChanged.notify_all();
  }

  bool waitFinished(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    return finishedChanged.wait_for(lock, limit, [&] { return finished; });
  }

  std::unique_ptr<TrayBackend> backend;
  std::mutex mutex;
  std::condition_variable finishedChanged;
  bool finished = false;
};

class TaskController final : public TrayController {
 public:
  TaskController(std::shared_ptr<TrayTaskState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  ~TaskController() override { close(); }

  void close() override {
    // The destructor calls close() again after an explicit close, and a std::thread may be joined
    // or detached only once.
    std::call_once(once_, [this] { stopAndWait(); });
  }

 private:
  void stopAndWait() {
    state_->backend->stop();
    // From the tray thread itself (an action that closes the tray) waiting could only time out.
    const bool onTrayThread = std::this_thread::get_id() == thread_.get_id();
    if (!onTrayThread && state_->waitFinished(closeWait)) {
      // The flag is the thread's last step, so this join is brief; joining without it could block
      // past the limit.
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  std::shared_ptr<TrayTaskState> state_;
  std::thread thread_;
  std::once_flag once_;
};

void runTray(const std::shared_ptr<TrayTaskState>& state, std::promise<core::Status> started) {
  core::Status status = state->backend->start();
  const bool ok = status.has_value();
  // The answer must go out before run(), which returns only at the end; otherwise the caller would
  // wait in runTrayTask all that time.
  started.set_value(std::move(status));
  if (ok) state->backend->run();
  state->markFinished();
}

}  // namespace

core::Result<std::unique_ptr<TrayController>> runTrayTask(std::unique_ptr<TrayBackend> backend) {
  if (!backend) return core::fail("no tray backend");
  auto state = std::make_shared<TrayTaskState>(std::move(backend));
  std::promise<core::Status> started;
  std::future<core::Status> startResult = started.get_future();
  std::thread thread([state, started = std::move(started)]() mutable { runTray(state, std::move(started)); });
  core::Status status = startResult.get();
  if (!status) {
    // After a failed start the thread skips run() and ends. Destroying a std::thread that is still
    // joinable would terminate the program.
    thread.join();
    return core::fail(status.error());
  }
  return std::make_unique<TaskController>(std::move(state), std::move(thread));
}

}  // namespace tavrin::tray
