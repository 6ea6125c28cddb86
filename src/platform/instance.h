// At most one Bridge per user session: a claim held for the life of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/error.h"

namespace tavrin::platform {

struct InstanceClaim {
  bool claimed = false;
  std::function<void()> release;  // set when claimed; idempotent
  // Set when claimed: records the address the Bridge serves on, for a second start to name. Does
  // nothing where the claim has no place for it (Windows).
  std::function<void(const std::string& address)> recordAddress;
  // Not claimed: the holder's recorded address, "" while it records none (starting, or Windows).
  std::string holderAddress;
};

// The longest address a claim records or reads back.
inline constexpr std::size_t kMaxRecordedAddressBytes = 64;

// Claims the named per-session instance. Not claimed (and no error) when another process holds it.
core::Result<InstanceClaim> claimNamedInstance(const std::string& name);

// Builds this user's instance name and claims it.
core::Result<InstanceClaim> claimBridgeInstance();

}  // namespace tavrin::platform
