// A queue with room for one pending synchronisation request. Senders never wait: when the slot
// is taken a pass is already due, and any number of requests made meanwhile lead to one pass.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace tavrin::terrain {

class SyncRequests {
 public:
  // Fills the slot unless it is already full; never blocks. True when this call filled it.
  bool offer();
  // Empties the slot; true when a request was pending.
  bool tryTake();
  // Waits until a request is pending (takes it and returns true), `deadline` passes or
  // `context` ends (false).
  bool waitUntil(const core::Context& context, core::SteadyClock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool pending_ = false;
};

}  // namespace tavrin::terrain
