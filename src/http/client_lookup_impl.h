// Name lookups for the clients on a small pool of threads of their own, one job per address
// family, so that a stalled name server holds neither the event loop nor the request's limit:
// a request that ends cancels its jobs, a queued job is then dropped, and a running one finishes
// on its own with its result thrown away. Nothing waits for a lookup on teardown.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavrin::http::detail {

enum class AddressFamily { v6, v4 };

using Addresses = std::vector<boost::asio::ip::address>;

// The blocking lookup a job runs: the addresses of `host` in `family` (empty when it has none).
using NameLookup = std::function<core::Result<Addresses>(const std::string& host, AddressFamily family)>;

class LookupJob;

// A started lookup; `cancel` (or dropping the handle) guarantees `done` is not running and will
// not run.
class LookupHandle {
 public:
  LookupHandle() = default;
  explicit LookupHandle(std::shared_ptr<LookupJob> job) : job_(std::move(job)) {}
  LookupHandle(LookupHandle&&) = default;
  LookupHandle& operator=(LookupHandle&& other) noexcept;
  ~LookupHandle() { cancel(); }

  void cancel();

 private:
  std::shared_ptr<LookupJob> job_;
};

// Looks `host` up in `family` on a lookup thread; `done` runs there, once, unless cancelled.
LookupHandle startLookup(std::string host, AddressFamily family,
                         std::function<void(core::Result<Addresses>)> done);

// Replaces the system's lookup for this process until the returned object is destroyed. Tests use
// it to stand in a name server that stalls or answers with chosen addresses.
class ScopedNameLookup {
 public:
  explicit ScopedNameLookup(NameLookup lookup);
  ~ScopedNameLookup();
  ScopedNameLookup(const ScopedNameLookup&) = delete;
  ScopedNameLookup& operator=(const ScopedNameLookup&) = delete;

 private:
  NameLookup previous_;
};

// At most this many lookups run at once in the process; more wait for a free thread.
inline constexpr std::size_t kMaxLookupThreads = 16;

}  // namespace tavrin::http::detail
