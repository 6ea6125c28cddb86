#include "terrain/sync_requests.h"

namespace tavrin::terrain {

bool SyncRequests::offer() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  changed_.notify_all();
  return true;
}

bool SyncRequests::tryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool SyncRequests::waitUntil(const core::Context& context, core::SteadyClock::time_point deadline) {
  // The callback only wakes the waiter; it takes the lock so a wake-up cannot slip between the
  // waiter's check and its sleep.
  auto wake = context.onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return pending_ || context.done(); });
  if (!pending_ || context.done()) return false;
  pending_ = false;
  return true;
}

}  // namespace tavrin::terrain
