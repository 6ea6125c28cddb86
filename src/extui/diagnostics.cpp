/*
 * Builds the log attributes for relayed requests and keeps their failure records sparse. A logged
 * failure starts a 30-second window in which others are dropped, and it arms one recovery record
 * that the next success writes. Both methods hold the same mutex over this state and the logging.
 */
#include "extui/diagnostics.h"

#include <string>

namespace tavrin::extui {

namespace {

constexpr std::chrono::seconds failureWindow{30};

}  // namespace

core::LogAttrs relayDiagnosticAttributes(std::string_view upstreamPath, const std::optional<Selection>& selection,
                                         std::chrono::nanoseconds elapsed) {
  // Without a selection the port is empty and the generation 0, so the record keeps the same keys.
  // Milliseconds are cut, not rounded: 1999999 ns gives 1.
  return {
      {"route", std::string(upstreamPath)},
      {"upstream_port", selection ? selection->port : ""},
      {"generation", std::to_string(selection ? selection->generation : 0)},
      {"elapsed_ms", std::to_string(elapsed.count() / 1000000)},
  };
}

std::string_view relayErrorKind(const core::Error& error, bool callerSide) {
  // Decided first, because the deadline kind alone does not tell the caller's deadline from the
  // discovery's.
  if (callerSide) return error.is(core::ErrorKind::deadline) ? "caller_deadline" : "caller_canceled";
  switch (error.kind()) {
    case core::ErrorKind::timeout:
    case core::ErrorKind::deadline:  // the discovery's own deadline
      return "upstream_timeout";
    case core::ErrorKind::transport:
      return "upstream_transport";
    default:
      return "upstream_response";
  }
}

void RelayDiagnostics::failed(std::string_view upstreamPath, const std::optional<Selection>& selection,
                              std::chrono::nanoseconds elapsed, std::string_view kind, bool invalidated) {
  std::lock_guard lock(mu_);
  auto now = currentTime();
  // The window runs from the last logged failure: after one at 0 s, one at 10 s is dropped and one
  // at 30 s is logged. A dropped failure does not arm a recovery record.
  if (lastFailure_ && now - *lastFailure_ < failureWindow) return;
  lastFailure_ = now;
  awaitingRecovery_ = true;
  auto attrs = relayDiagnosticAttributes(upstreamPath, selection, elapsed);
  attrs.push_back({"kind", std::string(kind)});
  attrs.push_back({"invalidated", invalidated ? "true" : "false"});
  core::Logger::process().info("ExtUI relay failure", attrs);
}

void RelayDiagnostics::recovered(std::string_view upstreamPath, const Selection& selection,
                                 std::chrono::nanoseconds elapsed) {
  std::lock_guard lock(mu_);
  if (!awaitingRecovery_) return;
  awaitingRecovery_ = false;
  core::Logger::process().info("ExtUI relay next read succeeded",
                               relayDiagnosticAttributes(upstreamPath, selection, elapsed));
}

}  // namespace tavrin::extui
