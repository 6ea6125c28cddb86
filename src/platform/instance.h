// At most one Bridge per user session: a claim held for the life of the process.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace tavrin::platform {

struct InstanceClaim {
  bool claimed = false;
  std::function<void()> release;  // set when claimed; idempotent
};

// Claims the named per-session instance. Not claimed (and no error) when another process holds it.
core::Result<InstanceClaim> claimNamedInstance(const std::string& name);

// Builds this user's instance name and claims it.
core::Result<InstanceClaim> claimBridgeInstance();

}  // namespace tavrin::platform
