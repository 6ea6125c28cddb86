/*
 * Sends requests through the presentation handlers and checks the status, headers and JSON they
 * give back, mostly for the timer route. A write names the epoch and revision it is based on: a
 * match stores the timer and raises the revision, a mismatch gets 409 with the current state, and
 * a malformed body gets 400. Replies also tell whether the desktop page or any reader was seen
 * lately, and a timer left unread for too long is dropped. Most tests build a Bridge of their own,
 * whose clock moves when told, so time limits are tested to the millisecond without waiting.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "gateway/relay.h"
#include "presentation/presentation_json.h"
#include "presentation_fixture.h"

namespace tavrin::presentation {
namespace {

using namespace std::chrono_literals;
using testing::Bridge;
using testing::From;
using testing::runningTimer;
using testing::testEpoch;
using testing::timerPut;

// Takes JSON text, not values, so that a case can pass forms such as 60.0, 1e400 or a quoted
// number exactly as a client might write them.
std::string timerWith(const char* active, const char* elapsed, const char* cycle, const char* life) {
  return std::string(R"({"active":)") + active + R"(,"elapsed_sec":)" + elapsed + R"(,"cycle_seconds":)" + cycle +
         R"(,"life_index":)" + life + "}";
}

TEST(ServeTimerPresentation, FreshDesktopGet) {
  Bridge bridge;
  auto reply = bridge.timer(From::desktop);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), testing::webOrigin);
  // The whole body is compared, so the key order and the final newline are part of what clients
  // get. The request counts for desktop_present but not for readers_present, which is why the two
  // differ in the very first reply.
  EXPECT_EQ(reply.body, std::string("{\"schema_version\":1,\"epoch\":\"") + testEpoch +
                            "\",\"revision\":0,\"server_now_ms\":0,\"anchor_at_ms\":0,\"desktop_present\":true,"
                            "\"timer\":null,\"readers_present\":false}\n");
}

TEST(ServeTimerPresentation, PutBodies) {
  // Limits are tested on both sides: elapsed 604800 passes and 604800.5 does not, life 1000000
  // passes and 1000001 does not. A cycle of 90 is refused although it lies between the accepted 60
  // and 10800. Whole-number fields must also be written as such, so 60.0 and 6e1 fail despite
  // being equal to 60. The key "extra" lands at the top level because timerPut adds the closing
  // brace after it.
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"valid running timer", timerPut(runningTimer), 200},
      {"stopped timer", timerPut(timerWith("false", "0", "60", "0")), 200},
      {"elapsed 604800", timerPut(timerWith("true", "604800", "60", "1")), 200},
      {"elapsed 604800.5", timerPut(timerWith("true", "604800.5", "60", "1")), 400},
      {"elapsed -0.5", timerPut(timerWith("true", "-0.5", "60", "1")), 400},
      {"elapsed beyond double range", timerPut(timerWith("true", "1e400", "60", "1")), 400},
      {"elapsed as text", timerPut(timerWith("true", "\"1\"", "60", "1")), 400},
      {"cycle 60", timerPut(timerWith("true", "1", "60", "1")), 200},
      {"cycle 10800", timerPut(timerWith("true", "1", "10800", "1")), 200},
      {"cycle 90", timerPut(timerWith("true", "1", "90", "1")), 400},
      {"cycle 30", timerPut(timerWith("true", "1", "30", "1")), 400},
      {"cycle 10860", timerPut(timerWith("true", "1", "10860", "1")), 400},
      {"cycle 60.0", timerPut(timerWith("true", "1", "60.0", "1")), 400},
      {"cycle 6e1", timerPut(timerWith("true", "1", "6e1", "1")), 400},
      {"life 1000000", timerPut(timerWith("true", "1", "60", "1000000")), 200},
      {"life 1000001", timerPut(timerWith("true", "1", "60", "1000001")), 400},
      {"life -1", timerPut(timerWith("false", "0", "60", "-1")), 400},
      {"life 1.0", timerPut(timerWith("true", "1", "60", "1.0")), 400},
      {"running with life 0", timerPut(timerWith("true", "1", "60", "0")), 400},
      {"stopped with elapsed 1.5", timerPut(timerWith("false", "1.5", "60", "1")), 400},
      {"active as text", timerPut(timerWith("\"true\"", "1", "60", "1")), 400},
      {"active null", timerPut(timerWith("null", "0", "60", "1")), 400},
      {"null timer", timerPut("null"), 400},
      {"missing timer", R"({"schema_version":1,"epoch":")" + std::string(testEpoch) + R"(","expected_revision":0})", 400},
      {"timer not an object", timerPut("[]"), 400},
      {"extra key at the top", timerPut(runningTimer + R"(,"extra":1)"), 400},
      {"extra key in the timer", timerPut(R"({"active":false,"elapsed_sec":0,"cycle_seconds":60,"life_index":0,"x":0})"), 400},
      {"schema version 2", R"({"schema_version":2,"epoch":")" + std::string(testEpoch) +
                               R"(","expected_revision":0,"timer":)" + runningTimer + "}", 400},
      {"schema version 1.0", R"({"schema_version":1.0,"epoch":")" + std::string(testEpoch) +
                                 R"(","expected_revision":0,"timer":)" + runningTimer + "}", 400},
      {"negative revision", R"({"schema_version":1,"epoch":")" + std::string(testEpoch) +
                                R"(","expected_revision":-1,"timer":)" + runningTimer + "}", 400},
      {"epoch not a string", R"({"schema_version":1,"epoch":7,"expected_revision":0,"timer":)" + runningTimer + "}", 400},
      {"white space after the value", timerPut(runningTimer) + " \r\n\t ", 200},
      {"text after the value", timerPut(runningTimer) + " x", 400},
      {"second value after the first", timerPut(runningTimer) + "{}", 400},
      {"duplicate key keeps its last value", timerPut(timerWith("false", "0", "60", "5,\"life_index\":0")), 200},
      {"not JSON", "timer", 400},
      {"empty body", "", 400},
  };
  for (const auto& c : cases) {
    // A fresh Bridge per case keeps the stored revision at 0, the one timerPut names by default,
    // so an earlier accepted case cannot turn a later one into a conflict.
    Bridge bridge;
    auto reply = bridge.timer(From::desktop, "PUT", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.headers.get("Cache-Control"), "no-store") << c.name;
    if (c.status == 400) {
      // The reply is the same for each kind of bad body; it does not tell the client which rule
      // was broken.
      EXPECT_EQ(reply.body, "timer presentation rejected\n") << c.name;
    }
    // A refusal stores nothing and marks nobody: the next desktop read sees a fresh state.
    auto after = bridge.timer(From::desktop);
    // An accepted write moves the revision from 0 to 1, and the read that follows does not move it
    // further.
    EXPECT_EQ(after.integer("revision"), c.status == 200 ? 1 : 0) << c.name;
    EXPECT_EQ(after.json().at("timer").is_null(), c.status != 200) << c.name;
    // An accepted PUT from the desktop also counts as a reader, so the next read sees one. After a
    // refusal there is none, as the read does not count itself.
    EXPECT_EQ(after.flag("readers_present"), c.status == 200) << c.name;
  }
}

TEST(ServeTimerPresentation, StoredTimerIsReturnedAsWritten) {
  Bridge bridge;
  ASSERT_EQ(bridge.timer(From::desktop, "PUT", timerPut(runningTimer)).status, 200);
  auto body = bridge.timer(From::desktop).body;
  // The comma after the timer anchors the match at the end of the object, so key order, the
  // fraction 12.5 and the absence of further keys are all checked at once.
  EXPECT_NE(body.find("\"timer\":" + runningTimer + ","), std::string::npos) << body;
}

TEST(ServeTimerPresentation, BodyLimitAtItsEdge) {
  // Spaces after the JSON value are allowed, so the padded bodies differ in size alone. The
  // requested size must not be below that of the plain body, or the unsigned subtraction would
  // wrap round.
  auto padded = [](std::size_t size) {
    std::string body = timerPut(runningTimer);
    return body + std::string(size - body.size(), ' ');
  };
  // 1024 bytes is the largest body accepted; one byte more gives 400, although the extra byte is
  // just a space.
  for (auto [size, status] : {std::pair{1024u, 200}, std::pair{1025u, 400}}) {
    Bridge bridge;
    EXPECT_EQ(bridge.timer(From::desktop, "PUT", padded(size)).status, status) << size;
  }
}

TEST(ServeTimerPresentation, ConflictFlow) {
  Bridge bridge;
  bridge.time.advance(1234ms);
  auto first = bridge.timer(From::desktop, "PUT", timerPut(runningTimer, 0));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.integer("revision"), 1);
  EXPECT_EQ(first.integer("server_now_ms"), 1234);
  // A write anchors the timer at the moment of the request, so both times read 1234 here.
  EXPECT_EQ(first.integer("anchor_at_ms"), first.integer("server_now_ms"));

  bridge.time.advance(500ms);
  // Still names revision 0 while the stored one is 1, as a second page would that has not seen the
  // first write.
  auto stale = bridge.timer(From::desktop, "PUT", timerPut(timerWith("false", "0", "60", "0"), 0));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.headers.get("Content-Type"), "application/json");
  // The conflict reply carries the stored state, so a client can retry from it without another
  // read. The anchor stays at 1234 while the server time has moved on to 1234 + 500 = 1734.
  EXPECT_EQ(stale.integer("revision"), 1);
  EXPECT_EQ(stale.integer("anchor_at_ms"), 1234);
  EXPECT_EQ(stale.integer("server_now_ms"), 1734);
  EXPECT_NE(stale.body.find("\"timer\":" + runningTimer + ","), std::string::npos) << stale.body;

  // The revision sent is the current one, 1, so the epoch alone causes the conflict. An empty
  // epoch is still a string and gives 409, not the 400 of a wrong type; the other one has the
  // right length but different last characters.
  for (const char* epoch : {"", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
    auto wrongEpoch = bridge.timer(From::desktop, "PUT", timerPut(runningTimer, 1, epoch));
    EXPECT_EQ(wrongEpoch.status, 409) << epoch;
    EXPECT_EQ(wrongEpoch.json().at("epoch").as_string(), testEpoch);
    EXPECT_EQ(wrongEpoch.integer("revision"), 1);
  }

  // Naming revision 1 works, which shows that none of the three refused writes moved the counter.
  auto next = bridge.timer(From::desktop, "PUT", timerPut(timerWith("false", "0", "60", "0"), 1));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.integer("revision"), 2);
}

TEST(ServeTimerPresentation, PresenceOfDesktopAndReaders) {
  Bridge bridge;
  auto first = bridge.timer(From::desktop);
  EXPECT_TRUE(first.flag("desktop_present"));
  EXPECT_FALSE(first.flag("readers_present"));  // its own request does not count

  // The first read is now 4999 ms old and still counts as a present reader.
  bridge.time.advance(4999ms);
  auto second = bridge.timer(From::desktop);
  EXPECT_TRUE(second.flag("readers_present"));

  // A loopback read without Origin is answered but marks nobody.
  bridge.time.advance(4999ms);
  // 4999 ms after the second desktop read, that read still counts.
  EXPECT_TRUE(bridge.timer(From::loopbackNoOrigin).flag("readers_present"));
  bridge.time.advance(1ms);
  // Exactly 5000 ms after the last desktop read the presence is over. Had the loopback read one
  // millisecond earlier marked anybody, readers_present would still be true.
  auto anonymous = bridge.timer(From::loopbackNoOrigin);
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_FALSE(anonymous.flag("desktop_present"));
  EXPECT_FALSE(anonymous.flag("readers_present"));
}

TEST(ServeTimerPresentation, PhoneIsAReaderButNotTheDesktop) {
  // Both ways a phone may arrive are covered: without an Origin, and with the pairing page's own
  // Origin.
  for (From phone : {From::phone, From::phoneWithPageOrigin}) {
    Bridge bridge;
    auto own = bridge.timer(phone);
    EXPECT_EQ(own.status, 200);
    EXPECT_FALSE(own.flag("desktop_present"));
    bridge.time.advance(1s);
    auto desktop = bridge.timer(From::desktop);
    // The reader seen here is the phone from one second earlier, since the desktop's own request
    // is not counted for itself.
    EXPECT_TRUE(desktop.flag("readers_present"));
    EXPECT_TRUE(desktop.flag("desktop_present"));
  }
  // The allowed Origin through a pairing listener reads, but is not the desktop page.
  Bridge bridge;
  // Built by hand, because no value of From combines the pairing listener with the desktop's
  // Origin.
  auto viaPairing = testing::request(From::phone, "GET", testing::timerPath);
  viaPairing.headers.set("Origin", testing::webOrigin);
  EXPECT_FALSE(bridge.send(std::move(viaPairing)).flag("desktop_present"));
  // Asked through a loopback read, which marks nobody, so the reader reported can only be the
  // pairing request just sent.
  EXPECT_TRUE(bridge.timer(From::loopbackNoOrigin).flag("readers_present"));
}

TEST(ServeTimerPresentation, ReaderTimeoutDropsTheTimer) {
  // Exactly 900 s of quiet keeps the timer and one millisecond more drops it. The request that
  // arrives late does not rescue it, even when it comes from the desktop or a phone. A caller that
  // is no reader triggers the drop as well.
  struct Case {
    std::chrono::nanoseconds quiet;
    From next;
    bool dropped;
  } cases[] = {
      {900s, From::desktop, false},
      {900s + 1ms, From::desktop, true},
      {900s + 1ms, From::loopbackNoOrigin, true},
      {1h, From::phone, true},
  };
  for (const auto& c : cases) {
    Bridge bridge;
    ASSERT_EQ(bridge.timer(From::desktop, "PUT", timerPut(runningTimer)).status, 200);
    bridge.time.advance(c.quiet);
    auto reply = bridge.timer(c.next);
    EXPECT_EQ(reply.json().at("timer").is_null(), c.dropped);
    // Dropping is a change of its own: the write gave revision 1 and the drop makes it 2, so
    // clients notice that the timer is gone.
    EXPECT_EQ(reply.integer("revision"), c.dropped ? 2 : 1);
    if (c.dropped) {
      // With no timer stored, the anchor goes back to 0.
      EXPECT_EQ(reply.integer("anchor_at_ms"), 0);
    }
  }

  // A write that still names the old revision finds the timer gone and gets 409.
  Bridge bridge;
  ASSERT_EQ(bridge.timer(From::desktop, "PUT", timerPut(runningTimer)).status, 200);
  bridge.time.advance(901s);
  // The overdue timer is dropped before the write is compared. That raises the revision to 2, so a
  // write naming 1 no longer matches and cannot bring the old timer back unnoticed.
  auto stale = bridge.timer(From::desktop, "PUT", timerPut(runningTimer, 1));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.integer("revision"), 2);
  EXPECT_TRUE(stale.json().at("timer").is_null());
  // Once the client names the revision from the conflict reply, the same timer is accepted.
  EXPECT_EQ(bridge.timer(From::desktop, "PUT", timerPut(runningTimer, 2)).status, 200);
}

TEST(ServeTimerPresentation, APairingPagesOriginOnTheLoopbackListenerCannotWrite) {
  Bridge bridge;
  // Starts as a phone request, then has its addresses replaced by loopback ones. What remains is
  // an Origin that the pairing gate admits for requests to the pairing listener and for no others.
  auto put = testing::request(From::phoneWithPageOrigin, "PUT", testing::timerPath, timerPut(runningTimer));
  put.localAddress = "127.0.0.1:8878";
  put.peerAddress = "127.0.0.1:51000";
  put.host = "127.0.0.1:8878";
  auto refused = bridge.send(std::move(put));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "origin forbidden\n");
  // A refused Origin is not echoed, so a browser keeps the reply from the page.
  EXPECT_FALSE(refused.headers.has("Access-Control-Allow-Origin"));
  // The read confirms that the refused write left the state untouched.
  auto next = bridge.timer(From::loopbackNoOrigin);
  EXPECT_TRUE(next.json().at("timer").is_null());
  EXPECT_EQ(next.integer("revision"), 0);
}

TEST(PresentationStateTimer, ATimerNeverReadByAReaderIsDroppedOnTheNextRequest) {
  // Only a reader marks the timer as watched; a write by a caller that is no reader is not one.
  Bridge bridge;
  auto write = decodeTimerWrite(timerPut(runningTimer));
  ASSERT_TRUE(write.has_value());
  // Goes straight to the state, as a default TimerCaller cannot be produced through the handlers'
  // accepted writes here. The write itself succeeds and gives revision 1.
  ASSERT_FALSE(bridge.state.timerRequest(TimerCaller{}, &*write).conflict);
  auto next = bridge.timer(From::loopbackNoOrigin);
  EXPECT_TRUE(next.json().at("timer").is_null());
  // The clock has not moved, so no quiet period was needed for the drop: one step for the write
  // and one for the drop make 2.
  EXPECT_EQ(next.integer("revision"), 2);
}

TEST(ServeTimerPresentation, ConcurrentWritersEachRaiseTheRevisionByOne) {
  Bridge bridge;
  constexpr int writers = 4, writesEach = 50;
  // One list per thread, sized before the threads start, so they share no container while running.
  std::vector<std::vector<std::int64_t>> accepted(writers);
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t lastSeen = 0;
      // Each writer begins with revision 0 and retries after a conflict, taking the revision from
      // whichever reply it got. Both 200 and 409 carry it, so no separate read is needed.
      while (accepted[t].size() < writesEach) {
        auto reply = bridge.timer(From::desktop, "PUT", timerPut(runningTimer, lastSeen));
        // A failed assertion returns from the lambda and ends just this thread; the counts after
        // the join then fail too.
        ASSERT_TRUE(reply.status == 200 || reply.status == 409) << reply.status;
        if (reply.status == 200) accepted[t].push_back(reply.integer("revision"));
        lastSeen = static_cast<std::uint64_t>(reply.integer("revision"));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::int64_t> revisions;
  for (const auto& list : accepted) revisions.insert(list.begin(), list.end());
  // 4 writers with 50 accepted writes each make 200. As many different revisions with 200 as the
  // highest mean that no two writers were accepted on the same one. The clock stands still, so no
  // drop adds a step in between.
  EXPECT_EQ(revisions.size(), std::size_t{writers * writesEach});
  EXPECT_EQ(*revisions.rbegin(), writers * writesEach);
  EXPECT_EQ(bridge.timer(From::desktop).integer("revision"), writers * writesEach);
}

// The method and Origin pattern, shared by both routes.
TEST(PresentationRoutes, MethodAndOriginPattern) {
  // corsEcho tells whether the reply names the caller's Origin. It is false for the phone's write
  // without an Origin, as there is nothing to echo, and also for a 405 to the allowed desktop
  // page. Methods are matched with regard to case, so "get" is refused like DELETE.
  struct Case {
    const char* name;
    From from;
    const char* method;
    int status;
    bool corsEcho;
  } cases[] = {
      {"preflight", From::desktop, "OPTIONS", 204, true},
      {"preflight from a foreign Origin", From::foreignOrigin, "OPTIONS", 403, false},
      {"read from the desktop", From::desktop, "GET", 200, true},
      {"read from loopback without Origin", From::loopbackNoOrigin, "GET", 200, false},
      {"read from a LAN peer without Origin", From::lanPeerNoOrigin, "GET", 403, false},
      {"read from a foreign Origin", From::foreignOrigin, "GET", 403, false},
      {"write from loopback without Origin", From::loopbackNoOrigin, "PUT", 403, false},
      {"write from a foreign Origin", From::foreignOrigin, "PUT", 403, false},
      {"write through a pairing listener without Origin", From::phone, "PUT", 200, false},
      {"write from the pairing page", From::phoneWithPageOrigin, "PUT", 200, true},
      {"DELETE", From::desktop, "DELETE", 405, false},
      {"HEAD", From::desktop, "HEAD", 405, false},
      {"lower-case get", From::desktop, "get", 405, false},
  };
  for (const char* path : {testing::timerPath, testing::weaponPath}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      Bridge bridge;
      // Each route gets a body valid for it, so a refusal in this table comes from the method or
      // the Origin and not from the content.
      std::string body = path == std::string(testing::timerPath)
                             ? timerPut(runningTimer)
                             : R"({"schema_version":1,"selected_weapon_id":"cannon_1"})";
      auto request = testing::request(c.from, c.method, path, std::string(c.method) == "PUT" ? body : "");
      // Sent with each method, to show that it is answered on an accepted preflight alone. The
      // upper-case value checks that "TRUE" is taken like "true".
      request.headers.set("Access-Control-Request-Private-Network", "TRUE");
      auto reply = bridge.send(std::move(request));
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.headers.get("Cache-Control"), "no-store");
      EXPECT_EQ(reply.headers.has("Access-Control-Allow-Origin"), c.corsEcho);
      if (c.status == 204) {
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.headers.get("Access-Control-Allow-Methods"), "GET, PUT, OPTIONS");
        EXPECT_EQ(reply.headers.get("Access-Control-Allow-Headers"), "Accept, Content-Type, X-Tavrin-Mobile-Pairing");
        EXPECT_EQ(reply.headers.get("Access-Control-Allow-Private-Network"), "true");
      } else {
        // Ordinary replies and refusals must not carry the preflight's permissions, even though
        // the request asked for private network access.
        EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Methods"));
        EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Private-Network"));
      }
      if (c.status == 403) {
        EXPECT_EQ(reply.body, "origin forbidden\n");
      }
      if (c.status == 405) {
        EXPECT_EQ(reply.body, "method not allowed\n");
        EXPECT_EQ(reply.headers.get("Allow"), "GET, PUT, OPTIONS");
      }
      // A refused write must leave no trace. Both parts of the state are checked whichever route
      // was used, and the timer is read as loopback without Origin because that read is permitted.
      if (std::string(c.method) == "PUT" && c.status != 200) {
        EXPECT_EQ(bridge.state.weaponSelection().revision, 0u);
        EXPECT_TRUE(bridge.timer(From::loopbackNoOrigin).json().at("timer").is_null());
      }
    }
  }
}

TEST(PresentationRoutes, PreflightWithoutPrivateNetworkRequest) {
  Bridge bridge;
  auto reply = bridge.timer(From::desktop, "OPTIONS");
  EXPECT_EQ(reply.status, 204);
  // The permission is given on request: without the request header, the same successful preflight
  // leaves it out.
  EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Private-Network"));
}

// Plugged into the router, as the program runs them: security headers on every reply, and a
// query keeps the request away from the handlers.
TEST(PresentationRoutes, ThroughTheRouter) {
  Bridge bridge;
  gateway::RelaySlots slots;
  // The handlers must fill the slots before these are moved into the relay on the next line; the
  // local object is not to be used after that.
  bridge.handlers.plugInto(slots);
  gateway::Relay relay(bridge.policy, std::move(slots));

  // A PUT sends "{}", which lacks the required keys. From the desktop it gets as far as the body
  // check and gives 400; from loopback without Origin it gives 403, so the caller is judged before
  // the content. A bare "?" counts as no query and is served, while "?x=1" is not found.
  struct Case {
    const char* target;
    const char* method;
    From from;
    int status;
  } cases[] = {
      {"/api/v1/presentation/timer", "GET", From::desktop, 200},
      {"/api/v1/presentation/timer", "PUT", From::desktop, 400},
      {"/api/v1/presentation/timer", "PUT", From::loopbackNoOrigin, 403},
      {"/api/v1/presentation/timer", "DELETE", From::desktop, 405},
      {"/api/v1/presentation/weapon-selection", "GET", From::desktop, 200},
      {"/api/v1/presentation/weapon-selection", "PUT", From::desktop, 400},
      {"/api/v1/presentation/weapon-selection", "OPTIONS", From::foreignOrigin, 403},
      {"/api/v1/presentation/timer?x=1", "GET", From::desktop, 404},
      {"/api/v1/presentation/weapon-selection?", "GET", From::desktop, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto request = testing::request(c.from, c.method, c.target, std::string(c.method) == "PUT" ? "{}" : "");
    http::ResponseRecorder recorder;
    relay.serveHTTP(recorder, request);
    EXPECT_EQ(recorder.status(), c.status);
    // These four headers are expected whatever the status, including the 404 that no presentation
    // handler produced.
    EXPECT_EQ(recorder.headers().get("Cache-Control"), "no-store");
    EXPECT_EQ(recorder.headers().get("Content-Security-Policy"), "default-src 'none'");
    EXPECT_EQ(recorder.headers().get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(recorder.headers().get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace tavrin::presentation
