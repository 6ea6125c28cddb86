/*
 * Ends each context once and tells whoever waits on it. Copies of a Context share one
 * ContextState; cancel, a parent's end and a passed deadline all meet in its `end`, which records
 * the reason, wakes the waiters and then runs the callbacks. A child source hangs on its parent
 * through such a callback, and deadlines go to one process-wide thread. Both reach the state
 * through weak pointers, so neither keeps a context alive.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::core {

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error reason;
  std::optional<SteadyClock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextId = 1;
  // The callback being run by `end`, so that unregistering it waits until it has returned.
  unsigned long runningId = 0;
  std::thread::id runningThread;

  // The first call wins, so its reason stays and later ones return at once. Callbacks run with the
  // mutex released because they may use the same context: the parent link calls err(), which locks
  // it again.
  void end(Error why) {
    std::unique_lock lock(mu);
    if (ended) return;
    ended = true;
    reason = std::move(why);
    cv.notify_all();
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      auto callback = std::move(first->second);
      runningId = first->first;
      runningThread = std::this_thread::get_id();
      callbacks.erase(first);
      lock.unlock();
      callback();
      // Destroys what the callback captured while the mutex is still free and runningId still set,
      // so unregister on another thread returns only after the captures are gone.
      callback = nullptr;
      lock.lock();
      runningId = 0;
      cv.notify_all();
    }
  }

  // Removes a callback; when `end` is running it on another thread, waits until it returned so
  // that the caller may destroy what the callback uses.
  void unregister(unsigned long id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // A callback that drops its own handle must not wait for itself to return.
    if (runningThread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return runningId != id; });
  }
};

namespace {

// One thread ends every context whose deadline passes.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    // Never deleted, because the detached thread uses its members until the process exits.
    static DeadlineWatcher* watcher = new DeadlineWatcher();  // lives for the process
    return *watcher;
  }

  void watch(SteadyClock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineWatcher() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (SteadyClock::now() < first->first) {
        // A notify for a newly added, earlier deadline also ends this wait; the loop then looks at
        // the first entry afresh.
        cv_.wait_until(lock, first->first);
        continue;
      }
      // A null pointer means the context is already gone and its entry is just dropped. An entry
      // stays in the map until its time comes, even if the context ended earlier.
      auto state = first->second.lock();
      pending_.erase(first);
      if (!state) continue;
      // `end` runs callbacks, and one that creates a source with a deadline calls watch, which
      // takes this mutex.
      lock.unlock();
      state->end(Error("context deadline exceeded", ErrorKind::deadline));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<ContextState>> pending_;
};

}  // namespace
}  // namespace detail

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far, which may wait for it to finish, before taking over
    // the other one.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CallbackHandle::reset() {
  if (auto state = state_.lock(); state && id_ != 0) state->unregister(id_);
  state_.reset();
  id_ = 0;
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->ended) return std::nullopt;
  return state_->reason;
}

std::optional<SteadyClock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  // Read without the lock: only the CancelSource constructors write it, before context() can hand
  // the state out.
  return state_->deadline;
}

bool Context::waitFor(SteadyClock::duration duration) const {
  if (!state_) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, duration, [&] { return state_->ended; });
}

void Context::wait() const {
  if (!state_) {
    // A context that never ends: waiting on it is a programming error; block forever as asked.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

CallbackHandle Context::onDone(std::function<void()> callback) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mu);
  if (state_->ended) {
    // Released first so the callback may use this context; the empty handle has nothing to
    // unregister.
    lock.unlock();
    callback();
    return {};
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(callback));
  return CallbackHandle(state_, id);
}

CancelSource::CancelSource(const Context& parent) : context_(std::make_shared<detail::ContextState>()) {
  auto parentDeadline = parent.deadline();
  context_.state_->deadline = parentDeadline;
  std::weak_ptr<detail::ContextState> weak = context_.state_;
  // The callback sits in the parent's state and holds a copy of the parent, so that state stays
  // alive until the callback has run or the link is reset.
  parentLink_ = parent.onDone([weak, parent] {
    if (auto state = weak.lock()) state->end(parent.err().value_or(Error("context canceled", ErrorKind::cancelled)));
  });
}

CancelSource::CancelSource(const Context& parent, SteadyClock::time_point deadline) : CancelSource(parent) {
  auto& state = *context_.state_;
  if (state.deadline && *state.deadline <= deadline) return;  // the parent ends first anyway
  state.deadline = deadline;
  // An already passed deadline ends the context here, so it is done before the constructor returns
  // instead of when the watcher gets to it.
  if (deadline <= SteadyClock::now()) {
    state.end(Error("context deadline exceeded", ErrorKind::deadline));
    return;
  }
  detail::DeadlineWatcher::instance().watch(deadline, context_.state_);
}

CancelSource::~CancelSource() {
  // Once this returns, a parent callback that was running on another thread has finished.
  parentLink_.reset();
  cancel();
}

void CancelSource::cancel() {
  auto& state = *context_.state_;
  {
    // Most sources are cancelled twice, by their owner and then by their destructor: the second
    // needs no reason built.
    std::lock_guard lock(state.mu);
    if (state.ended) return;
  }
  state.end(Error("context canceled", ErrorKind::cancelled));
}

}  // namespace tavrin::core
