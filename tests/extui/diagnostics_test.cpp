/*
 * Checks what RelayDiagnostics writes to the log when relay reads fail and succeed again, and how
 * relayErrorKind names an error. LogCapture collects the records while ManualClock supplies the
 * time, so the thirty-second window is tested to the millisecond without waiting. The window and
 * the pending recovery are shared by the routes: a failure on one can silence a failure on
 * another.
 */
#include "extui/diagnostics.h"

#include <gtest/gtest.h>

#include "extui/fake_probes.h"
#include "support/log_capture.h"

namespace tavrin::extui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tavrin::testing::LogCapture;
using testing::ManualClock;

const Selection game{"http", "127.0.0.1", "8111", 3};

TEST(RelayDiagnostics, OneFailureRecordPerThirtySecondsAndOneRecoveryAfterIt) {
  LogCapture log;
  ManualClock clock;
  RelayDiagnostics diagnostics(clock.function());

  diagnostics.recovered("/state", game, milliseconds(1));  // nothing to recover from
  // Elapsed time is cut to whole milliseconds, not rounded: 12999999 ns is logged as 12.
  diagnostics.failed("/state", game, std::chrono::nanoseconds(12999999), "upstream_transport", true);
  clock.advance(seconds(29) + milliseconds(999));
  diagnostics.failed("/indicators", std::nullopt, milliseconds(0), "discovery", false);  // silent
  // The recovery names the selection that answered, port 9222 and generation 4, not the one that
  // failed.
  diagnostics.recovered("/state", Selection{"http", "127.0.0.1", "9222", 4}, milliseconds(7));
  diagnostics.recovered("/state", game, milliseconds(7));  // recovered already
  // This brings the clock to exactly 30 s after the logged failure, the first instant at which
  // another may be logged.
  clock.advance(milliseconds(1));
  // Without a selection the port is logged as an empty quoted value and the generation as 0.
  diagnostics.failed("/indicators", std::nullopt, milliseconds(1250), "discovery_timeout", false);

  std::vector<std::string> expected = {
      "INFO ExtUI relay failure route=/state upstream_port=8111 generation=3 elapsed_ms=12 "
      "kind=upstream_transport invalidated=true",
      "INFO ExtUI relay next read succeeded route=/state upstream_port=9222 generation=4 elapsed_ms=7",
      "INFO ExtUI relay failure route=/indicators upstream_port=\"\" generation=0 elapsed_ms=1250 "
      "kind=discovery_timeout invalidated=false",
  };
  EXPECT_EQ(log.records(), expected);
}

TEST(RelayDiagnostics, ASilentFailureIsNotFollowedByARecovery) {
  LogCapture log;
  ManualClock clock;
  RelayDiagnostics diagnostics(clock.function());
  diagnostics.failed("/state", game, {}, "upstream_response", true);
  diagnostics.recovered("/state", game, {});
  clock.advance(seconds(10));
  diagnostics.failed("/state", game, {}, "upstream_response", true);  // within the window
  diagnostics.recovered("/state", game, {});
  // The two records are the first failure and its recovery; the pair at 10 s leaves no trace.
  EXPECT_EQ(log.records().size(), 2u);
}

TEST(RelayDiagnostics, ErrorKinds) {
  // For caller-side errors only a deadline has its own name, and the rest count as a cancel.
  // Otherwise timeout and deadline both mean upstream_timeout, transport stays transport, and
  // other kinds fall to upstream_response. Wrapping must keep the kind.
  const struct {
    core::Error error;
    bool callerSide;
    std::string_view kind;
  } cases[] = {
      {core::Error("context deadline exceeded", core::ErrorKind::deadline), true, "caller_deadline"},
      {core::Error("context canceled", core::ErrorKind::cancelled), true, "caller_canceled"},
      {core::Error("x").wrap("y"), true, "caller_canceled"},
      {core::Error("timed out", core::ErrorKind::timeout).wrap("ExtUI response read failed"), false,
       "upstream_timeout"},
      {core::Error("context deadline exceeded", core::ErrorKind::deadline).wrap("War Thunder ExtUI discovery deadline"),
       false, "upstream_timeout"},
      {core::Error("connection refused", core::ErrorKind::transport), false, "upstream_transport"},
      {core::Error("reset", core::ErrorKind::transport).wrap("ExtUI response read failed"), false,
       "upstream_transport"},
      {core::Error("ExtUI returned 302"), false, "upstream_response"},
      {core::Error("ExtUI response rejected", core::ErrorKind::tooLarge), false, "upstream_response"},
      {core::Error("War Thunder ExtUI is unavailable", core::ErrorKind::notFound), false, "upstream_response"},
      {core::Error("ExtUI resolver is closed", core::ErrorKind::closed), false, "upstream_response"},
      {core::Error("context canceled", core::ErrorKind::cancelled).wrap("War Thunder ExtUI discovery deadline"),
       false, "upstream_response"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayErrorKind(c.error, c.callerSide), c.kind) << c.error.message();
}

}  // namespace
}  // namespace tavrin::extui
