// The failure-and-recovery log of relay reads: at most one "ExtUI relay failure" per 30 seconds,
// and after each one a single "ExtUI relay next read succeeded" at the next successful read.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "extui/upstream.h"

namespace tavrin::extui {

// "route", "upstream_port" ("" without selection), "generation" (0 without), "elapsed_ms".
core::LogAttrs relayDiagnosticAttributes(std::string_view upstreamPath, const std::optional<Selection>& selection,
                                         std::chrono::nanoseconds elapsed);

// "caller_deadline" or "caller_canceled" for the caller's own context; otherwise
// "upstream_timeout", "upstream_transport" or "upstream_response".
std::string_view relayErrorKind(const core::Error& error, bool callerSide);

class RelayDiagnostics {
 public:
  // `now` may be empty: the steady clock is used. Records go to the process logger.
  explicit RelayDiagnostics(Clock now = {}) : now_(std::move(now)) {}

  void failed(std::string_view upstreamPath, const std::optional<Selection>& selection,
              std::chrono::nanoseconds elapsed, std::string_view kind, bool invalidated);
  void recovered(std::string_view upstreamPath, const Selection& selection, std::chrono::nanoseconds elapsed);

 private:
  core::SteadyClock::time_point currentTime() const { return now_ ? now_() : core::SteadyClock::now(); }

  std::mutex mu_;  // guards the fields below; held while a record is written
  Clock now_;
  std::optional<core::SteadyClock::time_point> lastFailure_;
  bool awaitingRecovery_ = false;
};

}  // namespace tavrin::extui
