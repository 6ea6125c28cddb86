/*
 * Drives the resolver that finds which loopback port serves the game's ExtUI, with scripted probes
 * and a hand-advanced clock in place of a real game. Besides the selection or error, many tests
 * check the URLs the fake recorded, so a superfluous probe fails a test as surely as a wrong port.
 * The concurrency tests call hold before the first resolve, use awaitStarted to know that a probe
 * is in flight, and then cancel, close or release. The closing tests pin which candidate URLs and
 * constructor arguments are refused, and with which message.
 */
#include "extui/resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "extui/fake_probes.h"
#include "support/eventually.h"
#include "support/latch.h"

namespace tavrin::extui {
namespace {

using testing::FakeProbes;
using testing::ManualClock;
using std::chrono::milliseconds;
using tavrin::testing::eventually;

// Order matters: it is the probing order, so 8111 wins when several ports answer and 10333 is
// reached only after the other two refuse.
const std::vector<std::string> threePorts = {"http://127.0.0.1:8111", "http://127.0.0.1:9222",
                                             "http://127.0.0.1:10333"};

// Fixes the retry delay at one second, which the remembered-failure test crosses as 999 ms plus 1
// ms. Callers declare probes and clock before the resolver, so both are destroyed after it.
std::unique_ptr<Resolver> makeResolver(FakeProbes& probes, ManualClock& clock,
                                       milliseconds discoveryTimeout = milliseconds(6750)) {
  auto resolver = newResolver(threePorts, probes.reader(), clock.function(), std::chrono::seconds(1), discoveryTimeout);
  // EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(resolver.has_value());
  return std::move(*resolver);
}

// The requests made to a candidate that answers, in order. One that refuses gets only the first of
// them, map_info.json.
std::vector<std::string> probesOf(const std::string& port) {
  std::string base = "http://127.0.0.1:" + port;
  return {base + "/map_info.json", base + "/indicators", base + "/icons.ttf"};
}

TEST(Resolver, FindsTheGameOnTheSecondPortAfterTheFirstRefuses) {
  FakeProbes probes({"9222"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);

  auto selection = resolver->resolve(core::Context());
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(selection->url(), "http://127.0.0.1:9222/");
  EXPECT_EQ(selection->port, "9222");
  EXPECT_EQ(selection->generation, 1u);

  // The refusal of 8111 costs one URL and the success on 9222 three, so four are expected in all.
  std::vector<std::string> expected = {"http://127.0.0.1:8111/map_info.json"};
  for (auto& url : probesOf("9222")) expected.push_back(url);
  EXPECT_EQ(probes.urls(), expected);  // 10333 is never probed
}

TEST(Resolver, PrefersTheFirstCandidateWhenBothAnswer) {
  FakeProbes probes({"8111", "9222"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);

  auto selection = resolver->resolve(core::Context());
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->port, "8111");
  EXPECT_EQ(probes.urls(), probesOf("8111"));
}

// Pins both sides of the retry delay: at 999 ms the stored error is returned without probing, and
// at exactly 1000 ms discovery runs again.
TEST(Resolver, RemembersAFailedDiscoveryForTheRetryDelay) {
  FakeProbes probes;
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);

  auto first = resolver->resolve(core::Context());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "War Thunder ExtUI is unavailable");
  EXPECT_EQ(probes.urls().size(), 3u);  // one refused probe per candidate

  clock.advance(milliseconds(999));
  auto during = resolver->resolve(core::Context());
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), "War Thunder ExtUI is unavailable");
  EXPECT_EQ(probes.urls().size(), 3u);

  clock.advance(milliseconds(1));
  // The game appears only after the delay has passed, so the success below must come from a new
  // discovery.
  probes.setGamePorts({"10333"});
  auto after = resolver->resolve(core::Context());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->port, "10333");
  // Still 1 after an earlier failure: generations number successful discoveries, not attempts.
  EXPECT_EQ(after->generation, 1u);
  // Three refusals from the first discovery, then 8111 and 9222 refusing once each, then the three
  // requests to 10333: eight in total.
  EXPECT_EQ(probes.urls().size(), 3u + 2u + 3u);
}

TEST(Resolver, ConcurrentCallersShareOneDiscovery) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);
  // Must come before the threads start. Otherwise the first discovery could finish early, and the
  // remaining callers would just read the stored selection without ever sharing a running one.
  probes.hold();

  constexpr int callers = 20;
  tavrin::testing::Latch started(callers);
  // Starts as failures so that a slot no thread has filled is reported. Each thread writes only
  // its own element and the vector is not resized, so no lock is needed.
  std::vector<core::Result<Selection>> results(callers, core::fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    threads.emplace_back([&, i] {
      started.countDown();
      results[i] = resolver->resolve(core::Context());
    });
  }
  // The latch is counted down before resolve is called, so it proves that the threads are running,
  // not that they are waiting inside the resolver. The short sleep below covers that gap.
  started.wait();
  probes.awaitStarted(1);
  std::this_thread::sleep_for(milliseconds(50));  // let the callers reach their wait
  probes.release();
  for (auto& thread : threads) thread.join();

  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->generation, 1u);
  }
  // Twenty callers, yet only the three requests of a single discovery.
  EXPECT_EQ(probes.urls(), probesOf("8111"));
}

// Nothing calls release here, so the held probe can end only because close cancels it.
TEST(Resolver, CloseDuringAProbeWaitsForItAndFailsTheWaiters) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);
  probes.hold();

  core::Result<Selection> waiter = core::fail("not run");
  std::thread thread([&] { waiter = resolver->resolve(core::Context()); });
  probes.awaitStarted(1);
  ASSERT_EQ(probes.running(), 1u);

  resolver->close();
  // Checked without polling, because close must not return while a probe is still running.
  EXPECT_EQ(probes.running(), 0u);  // the probe was cancelled and has returned
  // The join has to precede the checks, since the thread writes waiter.
  thread.join();
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message(), "ExtUI resolver is closed");

  auto later = resolver->resolve(core::Context());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "ExtUI resolver is closed");
  resolver->close();  // idempotent
  // Neither the cancelled discovery nor the call made after close went on to another URL.
  EXPECT_EQ(probes.urls().size(), 1u);
}

TEST(Resolver, ACallerThatGoesAwayReturnsAtOnceWhileOthersGetTheResult) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);
  probes.hold();

  core::CancelSource leaving;
  core::Result<Selection> left = core::fail("not run");
  core::Result<Selection> stayed = core::fail("not run");
  // The leaver goes first and so starts the discovery. This is the harder case: the discovery must
  // not be tied to the context of the caller that happened to begin it.
  std::thread leaver([&] { left = resolver->resolve(leaving.context()); });
  probes.awaitStarted(1);
  std::thread stayer([&] { stayed = resolver->resolve(core::Context()); });

  leaving.cancel();
  leaver.join();  // returns while the probe is still held
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind(), core::ErrorKind::cancelled);
  // The probe outlives the caller that started it, which leaves a result for the stayer to
  // receive.
  EXPECT_EQ(probes.running(), 1u);

  probes.release();
  stayer.join();
  ASSERT_TRUE(stayed) << stayed.error().message();
  // Holds whether the stayer joined the running discovery or arrived just after it ended, so the
  // test need not wait for that thread to reach the resolver.
  EXPECT_EQ(stayed->generation, 1u);
}

// The callback form answers each caller exactly once: a caller that leaves at once, the others
// when the discovery ends, and later callers inside the call while the selection holds.
TEST(Resolver, ResolveLaterAnswersEachCallerOnce) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);
  probes.hold();

  // Collects callback results under a lock, as a callback may run on a thread other than the
  // test's. The results are read directly only after size() has shown that the expected answers
  // are in.
  struct Answers {
    std::mutex mu;
    std::vector<core::Result<Selection>> results;
    void add(core::Result<Selection> result) {
      std::lock_guard lock(mu);
      results.push_back(std::move(result));
    }
    std::size_t size() {
      std::lock_guard lock(mu);
      return results.size();
    }
  };
  Answers leaver;
  Answers stayers;
  core::CancelSource leaving;
  resolver->resolveLater(leaving.context(), [&](auto result) { leaver.add(std::move(result)); });
  probes.awaitStarted(1);
  for (int i = 0; i < 3; ++i) resolver->resolveLater(core::Context(), [&](auto result) { stayers.add(std::move(result)); });
  // With the probe held and no context cancelled, an answer at this point would be premature.
  EXPECT_EQ(leaver.size() + stayers.size(), 0u);

  leaving.cancel();
  ASSERT_EQ(leaver.size(), 1u);  // answered by the cancellation itself, probe still held
  EXPECT_EQ(leaver.results[0].error().kind(), core::ErrorKind::cancelled);
  EXPECT_EQ(probes.running(), 1u);

  probes.release();
  ASSERT_TRUE(eventually([&] { return stayers.size() == 3; }));
  for (const auto& result : stayers.results) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->generation, 1u);
  }
  Answers later;
  resolver->resolveLater(core::Context(), [&](auto result) { later.add(std::move(result)); });
  // No polling: with a selection in hand the callback runs before resolveLater returns.
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.results[0]->generation, 1u);
  // Leaves time for a wrongly repeated callback to arrive before the counts are checked again.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(leaver.size(), 1u);
  EXPECT_EQ(stayers.size(), 3u);
  EXPECT_EQ(probes.urls(), probesOf("8111"));
}

// A game is listening on 8111, so the empty URL list shows that the context is checked before
// discovery starts.
TEST(Resolver, ACallerWhoseContextEndedGetsItsErrorWithoutProbing) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);
  core::CancelSource ended;
  ended.cancel();

  auto result = resolver->resolve(ended.context());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_TRUE(probes.urls().empty());
}

TEST(Resolver, DiscoveryDeadlineEndsTheProbes) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  // The manual clock is never advanced in this test, so the 50 ms deadline has to elapse in real
  // time.
  auto resolver = makeResolver(probes, clock, milliseconds(50));
  probes.hold();  // the probe only ends with the discovery's deadline

  auto result = resolver->resolve(core::Context());
  ASSERT_FALSE(result);
  // Unlike three refusals, which give the plain unavailable message, a deadline keeps its cause in
  // the text and its own error kind.
  EXPECT_EQ(result.error().message(), "War Thunder ExtUI discovery deadline: context deadline exceeded");
  EXPECT_EQ(result.error().kind(), core::ErrorKind::deadline);
  EXPECT_EQ(probes.urls().size(), 1u);  // no further candidate once the deadline passed
}

TEST(Resolver, InvalidateDropsOnlyTheCurrentSelection) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);

  // With nothing selected there is nothing to drop, hence false.
  EXPECT_FALSE(resolver->invalidate(std::nullopt));
  auto first = resolver->resolve(core::Context());
  ASSERT_TRUE(first);
  EXPECT_TRUE(resolver->invalidate(*first));
  // The return value tells whether this call dropped the selection, so repeating it gives false.
  EXPECT_FALSE(resolver->invalidate(*first));

  auto second = resolver->resolve(core::Context());  // a fresh discovery at once
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_FALSE(resolver->invalidate(*first));  // an older generation leaves the newer one alone
  auto third = resolver->resolve(core::Context());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->generation, 2u);
  // Two discoveries of three requests each. The third resolve reused generation 2 and added none.
  EXPECT_EQ(probes.urls().size(), 6u);
}

// The clock stands still throughout, so the second discovery shows that invalidating a selection
// imposes no retry delay, whereas the failure that follows is remembered.
TEST(Resolver, InvalidateClearsARememberedFailure) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  auto resolver = makeResolver(probes, clock);
  auto first = resolver->resolve(core::Context());
  ASSERT_TRUE(first);
  ASSERT_TRUE(resolver->invalidate(*first));

  probes.setGamePorts({});
  ASSERT_FALSE(resolver->resolve(core::Context()));
  EXPECT_FALSE(resolver->resolve(core::Context()));  // remembered: no new probes
  // Three requests while the game answered, then one refusal per candidate. The last resolve adds
  // nothing.
  EXPECT_EQ(probes.urls().size(), 3u + 3u);
}

TEST(Resolver, ProbesTheRootOfEachCandidate) {
  FakeProbes probes({"8111"});
  ManualClock clock;
  // The path is dropped but the host is kept as written: localhost is not rewritten to 127.0.0.1.
  auto resolver = newResolver({"http://localhost:8111/some/path"}, probes.reader(), clock.function(),
                              std::chrono::seconds(1), std::chrono::seconds(1));
  ASSERT_TRUE(resolver);
  auto selection = (*resolver)->resolve(core::Context());
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->url(), "http://localhost:8111/");
  EXPECT_EQ(probes.urls().front(), "http://localhost:8111/map_info.json");
}

TEST(Resolver, DefaultCandidatesAreTheThreeGamePorts) {
  EXPECT_EQ(defaultCandidates(), threePorts);
}

// One row of the validation table; the error must match the message exactly.
struct CandidateCase {
  const char* url;
  const char* error;  // "" when accepted
};

TEST(Resolver, ValidateCandidate) {
  // Rows are grouped by the rule they break: shape of the origin, then host, then port. Some near
  // misses matter: a bare trailing slash passes while a query or fragment does not, any 127.x.x.x
  // address in full form passes but the short form 127.1 does not, localhost must be lower case,
  // and a colon with no digits counts as a missing port.
  const CandidateCase cases[] = {
      {"http://127.0.0.1:8111", ""},
      {"http://127.0.0.1:8111/", ""},
      {"http://localhost:9222", ""},
      {"http://[::1]:10333", ""},
      {"http://[::ffff:127.0.0.1]:8111", ""},
      {"http://127.9.9.9:8111", ""},
      {"https://127.0.0.1:8111", "ExtUI candidate must be an uncredentialed loopback HTTP origin"},
      {"ftp://127.0.0.1:8111", "ExtUI candidate must be an uncredentialed loopback HTTP origin"},
      {"http://user@127.0.0.1:8111", "ExtUI candidate must be an uncredentialed loopback HTTP origin"},
      {"http://127.0.0.1:8111/?a=1", "ExtUI candidate must be an uncredentialed loopback HTTP origin"},
      {"http://127.0.0.1:8111/#top", "ExtUI candidate must be an uncredentialed loopback HTTP origin"},
      {"127.0.0.1:8111", "ExtUI candidate must be an uncredentialed loopback HTTP origin"},
      {"", "ExtUI candidate must be an uncredentialed loopback HTTP origin"},
      {"http://LOCALHOST:8111", "ExtUI candidate must use loopback"},
      {"http://example.com:8111", "ExtUI candidate must use loopback"},
      {"http://10.0.0.1:8111", "ExtUI candidate must use loopback"},
      {"http://[::2]:8111", "ExtUI candidate must use loopback"},
      {"http://127.1:8111", "ExtUI candidate must use loopback"},
      {"http://127.0.0.1", "ExtUI candidate port is required"},
      {"http://127.0.0.1:", "ExtUI candidate port is required"},
  };
  for (const auto& c : cases) {
    auto result = validateCandidate(c.url);
    if (*c.error == '\0') {
      EXPECT_TRUE(result) << c.url << ": " << result.error().message();
    } else {
      // ASSERT, because the next line reads error(), which needs a failed result. The URL is
      // streamed to identify the row.
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error().message(), c.error) << c.url;
    }
  }
}

// Arguments that would fail a later check are passed along with the bad one, so the message
// reveals which check ran first.
TEST(Resolver, NewResolverRefusesItsArgumentsInOrder) {
  FakeProbes probes;
  auto none = newResolver({}, probes.reader(), nullptr, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ExtUI candidates are required");

  // The reader is null too, yet the candidate error wins. The bad URL is second in the list, so
  // checking only the first candidate would not be enough.
  auto remote = newResolver({"http://127.0.0.1:8111", "http://192.168.1.2:8111"}, nullptr, nullptr, {}, {});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "ExtUI candidate must use loopback");

  auto noReader = newResolver(threePorts, nullptr, nullptr, {}, {});
  ASSERT_FALSE(noReader);
  EXPECT_EQ(noReader.error().message(), "ExtUI bounded reader is required");

  // A null clock and empty durations are accepted; only the candidates and the reader are
  // mandatory.
  EXPECT_TRUE(newResolver(threePorts, probes.reader(), nullptr, {}, {}));
}

}  // namespace
}  // namespace tavrin::extui
