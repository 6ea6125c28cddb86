/*
 * Grants room from a fixed byte budget in arrival order. Callers queue by ticket under one mutex,
 * and each change to the queue or the held bytes wakes all waiters to test their turn again.
 */
#include "pairing/asset_memory.h"

#include <algorithm>

namespace tavrin::pairing {

void AssetMemoryBudget::Reservation::shrinkTo(std::size_t bytes) {
  if (bytes >= bytes_) return;
  budget_->giveBack(bytes_ - bytes);
  bytes_ = bytes;
}

std::optional<AssetMemoryBudget::Reservation> AssetMemoryBudget::reserve(std::size_t bytes,
                                                                         const core::Context& context) {
  if (bytes > capacity_) return std::nullopt;
  // Registered before the lock is taken: on an ended context the callback runs at once.
  auto wake = context.onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto ticket = nextTicket_++;
  queue_.push_back(ticket);
  // A small request does not overtake: with 30 of 32 MiB held, 1 MiB behind a waiting 8 MiB stays
  // queued although it would fit.
  changed_.wait(lock, [&] { return context.done() || (queue_.front() == ticket && held_ + bytes <= capacity_); });
  // Searched for, because a caller whose context ended may leave from the middle.
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  changed_.notify_all();  // the next caller may be first now
  if (context.done()) return std::nullopt;
  held_ += bytes;
  return Reservation(*this, bytes);
}

void AssetMemoryBudget::giveBack(std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  changed_.notify_all();
}

std::size_t AssetMemoryBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t AssetMemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace tavrin::pairing
