// What start-up builds for the telemetry relay: the resolver over the three game ports, probing
// through the bounded reader on the probe client (750 ms, direct, no redirects), remembering a
// failure for 1 s and giving each discovery 6.75 s.
#pragma once

#include <memory>

#include "core/error.h"
#include "extui/resolver.h"

namespace tavrin::extui {

// On error start-up logs "invalid ExtUI resolver configuration" and exits with status 2. The
// caller closes the resolver on every way out (close is idempotent).
core::Result<std::unique_ptr<Resolver>> newDefaultResolver();

}  // namespace tavrin::extui
