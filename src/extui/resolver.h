// Finds which candidate port really is ExtUI and keeps the answer until a relay read fails.
// Discovery runs on demand, one at a time, shared by every caller waiting for it and bounded by a
// timeout; a failed discovery is remembered for a retry delay so that a burst of requests causes
// no burst of probes. Only GET requests for three known resources reach the candidates.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "extui/reader.h"
#include "extui/upstream.h"

namespace tavrin::extui {

// "http://127.0.0.1:" followed by 8111, 9222 and 10333, in probe order.
std::vector<std::string> defaultCandidates();

// An uncredentialed http URL without query or fragment whose host is "localhost" or a loopback
// IP literal and which names a port.
core::Status validateCandidate(std::string_view url);

class Resolver : public GameUpstream {
 public:
  struct State;
  explicit Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}  // see newResolver
  ~Resolver() override;  // closes
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The current selection, or the result of the discovery in flight (started when needed). A
  // caller whose context ends returns its context's error at once; the discovery goes on.
  core::Result<Selection> resolve(const core::Context& caller) override;
  // The same answer without waiting for it: `done` runs once, at once when the answer is known,
  // otherwise on the thread that ends the discovery or the caller's context.
  void resolveLater(const core::Context& caller, SelectionCallback done) override;
  // Drops the current selection when `selection` names it (same generation and endpoint); the
  // next resolve then discovers at once.
  bool invalidate(const std::optional<Selection>& selection) override;
  // Cancels a discovery in flight and waits for it to end; afterwards every resolve fails with
  // "ExtUI resolver is closed". Idempotent.
  void close();

 private:
  std::shared_ptr<State> state_;
};

// `now` may be empty (the steady clock is used); a retry delay or discovery timeout of zero or
// less means 1 s or 6.75 s.
core::Result<std::unique_ptr<Resolver>> newResolver(const std::vector<std::string>& candidates, ReadFunc read,
                                                    Clock now, std::chrono::nanoseconds retryDelay,
                                                    std::chrono::nanoseconds discoveryTimeout);

}  // namespace tavrin::extui
