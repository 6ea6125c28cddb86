// How many mobile app asset bytes may be held in memory at once, across all asset requests.
//
// The proxy buffers each file whole before answering, so without a bound every phone (or any
// device on the LAN while a session lives) could make the Bridge hold 8 MiB per request. A
// request reserves its largest possible size before it fetches, waiting in arrival order for
// room, and gives back what the file's declared length does not need.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace tavrin::pairing {

// Four of the largest files at once.
inline constexpr std::size_t kAssetMemoryBudget = 32 * 1024 * 1024;

class AssetMemoryBudget {
 public:
  explicit AssetMemoryBudget(std::size_t capacity = kAssetMemoryBudget) : capacity_(capacity) {}
  AssetMemoryBudget(const AssetMemoryBudget&) = delete;
  AssetMemoryBudget& operator=(const AssetMemoryBudget&) = delete;

  // Room for some bytes, given back when destroyed. The budget must outlive it.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() { shrinkTo(0); }

    std::size_t size() const { return bytes_; }
    // Gives back everything above `bytes`; nothing when it holds no more than that.
    void shrinkTo(std::size_t bytes);

   private:
    friend class AssetMemoryBudget;
    Reservation(AssetMemoryBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    AssetMemoryBudget* budget_;
    std::size_t bytes_;
  };

  // Waits behind earlier callers until `bytes` fit. nullopt when `context` ends first, or at
  // once when `bytes` is more than the whole budget.
  std::optional<Reservation> reserve(std::size_t bytes, const core::Context& context);

  std::size_t capacity() const { return capacity_; }
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  void giveBack(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of the callers waiting, oldest first
};

}  // namespace tavrin::pairing
