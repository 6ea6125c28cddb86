/*
 * Supplies the resolver's fixed start-up settings; the null clock makes it use the steady clock.
 */
#include "extui/startup.h"

#include "extui/reader.h"

namespace tavrin::extui {

core::Result<std::unique_ptr<Resolver>> newDefaultResolver() {
  return newResolver(defaultCandidates(), newReader(newProbeClient()), nullptr, std::chrono::seconds(1),
                     std::chrono::milliseconds(6750));
}

}  // namespace tavrin::extui
