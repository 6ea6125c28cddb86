/*
 * Runs the HTTP clients against in-process servers and checks results, error kinds, limits and the
 * reuse of connections. The typed tests repeat each case for every type in ClientTypes through the
 * common calls fetch, which collects the body up to a byte limit, and send, which hands the reply
 * to callbacks. The AsyncClient tests share one event loop between several transfers or clients,
 * and those using AsyncClient directly call start from work posted to that loop. Where handlers
 * and test bodies share state, it is atomic or guarded by a mutex, and tests wait for observable
 * conditions before taking the next step.
 */
#include "http/client.h"
#include "http/async_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "http/client_lookup_impl.h"
#include "http/idle_pool_impl.h"
#include "http/listener.h"
#include "client_test_support.h"
#include "http_test_support.h"

namespace tavrin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A handler that waits on its request's context (for slow-server cases).
void stall(ResponseWriter&, Request& request) { request.context.waitFor(5s); }

// The fixture holds nothing: each test builds its own server and client, so no idle connection
// carries over from one test to another.
template <class ClientType>
class ClientTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientTest, ClientTypes);

TYPED_TEST(ClientTest, RedirectIsTheResultAndIsNotFollowed) {
  std::atomic<int> followed{0};
  // Every path gets the same redirect, so a client that followed it would request "/elsewhere" and
  // raise the counter.
  TestServer server([&](ResponseWriter& response, Request& request) {
    if (request.path == "/elsewhere") ++followed;
    response.header().set("Location", "/elsewhere");
    response.writeHeader(302);
  });
  TypeParam client(ClientOptions{});
  auto reply = client.fetch({}, requestFor(server.url("/start")), 1000);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->headers.get("Location"), "/elsewhere");
  EXPECT_EQ(followed.load(), 0);
}

TYPED_TEST(ClientTest, TimeLimitEndsASlowRequest) {
  TestServer server(stall);
  // The handler stalls for up to 5 s, so a reply cannot beat the 200 ms limit. The 1500 ms bound
  // below then tells the client's limit from the end of the stall.
  TypeParam client(withTimeout(200ms));
  auto before = Clock::now();
  auto reply = client.fetch({}, requestFor(server.url()), 1000);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(core::ErrorKind::timeout)) << reply.error().message();
  EXPECT_LT(Clock::now() - before, 1500ms);
}

TYPED_TEST(ClientTest, ByteLimitAllowsExactlyTheLimit) {
  TestServer server([](ResponseWriter& response, Request&) { response.write(std::string(1000, 'b')); });
  TypeParam client(ClientOptions{});
  struct Case {
    std::size_t limit;
    bool fits;
  };
  // The limit is inclusive: a body of 1000 bytes passes with limit 1000 and fails as tooLarge with
  // 999, rather than being cut short.
  for (auto [limit, fits] : {Case{1000, true}, Case{999, false}}) {
    auto reply = client.fetch({}, requestFor(server.url()), limit);
    EXPECT_EQ(reply.has_value(), fits) << "limit " << limit;
    if (reply) {
      EXPECT_EQ(reply->body.size(), 1000u);
    } else {
      EXPECT_TRUE(reply.error().is(core::ErrorKind::tooLarge)) << reply.error().message();
    }
  }
}

TYPED_TEST(ClientTest, EndingContextStopsTheRequestPromptly) {
  TestServer server(stall);
  TypeParam client(withTimeout(10s));
  struct Case {
    std::string name;
    core::ErrorKind kind;
  };
  for (const auto& c : {Case{"cancel", core::ErrorKind::cancelled}, Case{"deadline", core::ErrorKind::deadline}}) {
    // The deadline starts counting when the source is made, just before the request; the cancel
    // case has no deadline and relies on the thread below. Both end the context after about 150
    // ms.
    auto source = c.kind == core::ErrorKind::deadline ? std::make_unique<core::CancelSource>(core::Context(), Clock::now() + 150ms)
                                                      : std::make_unique<core::CancelSource>();
    std::thread canceller;
    if (c.kind == core::ErrorKind::cancelled) {
      // fetch blocks this thread, so the cancellation has to come from another one. source stays
      // alive until that thread has been joined.
      canceller = std::thread([&] {
        std::this_thread::sleep_for(150ms);
        source->cancel();
      });
    }
    auto before = Clock::now();
    auto reply = client.fetch(source->context(), requestFor(server.url()), 1000);
    // Measured before the join, so that waiting for the canceller is not counted as time the
    // request took.
    auto took = Clock::now() - before;
    // The join must precede the ASSERT, which returns from the test on failure: destroying a
    // joinable std::thread terminates the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().is(c.kind)) << c.name << ": " << reply.error().message();
    // Far below the 10 s time limit: the context, not the limit, ended it (generous for loaded sanitizer runs).
    EXPECT_LT(took, 150ms + 1850ms) << c.name;
  }
}

TYPED_TEST(ClientTest, AlreadyEndedContextSendsNothing) {
  std::atomic<int> requests{0};
  TestServer server([&](ResponseWriter&, Request&) { ++requests; });
  core::CancelSource source;
  // Cancelled before fetch is called, so the client has to check the context before it sends
  // anything; the handler's counter shows whether it did.
  source.cancel();
  TypeParam client(ClientOptions{});
  auto reply = client.fetch(source.context(), requestFor(server.url()), 10);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(core::ErrorKind::cancelled));
  EXPECT_EQ(requests.load(), 0);
}

TYPED_TEST(ClientTest, RefusedConnectionIsATransportError) {
  auto listener = listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  // The port is read while the listener is open. Once it is closed, connecting there is refused,
  // which must surface as a transport error and not as a timeout.
  int port = listener->port();
  listener->close();
  TypeParam client(ClientOptions{});
  auto reply = client.fetch({}, requestFor("http://127.0.0.1:" + std::to_string(port) + "/"), 10);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << reply.error().message();
}

// A server that answers "x" and remembers the peer address of each request, in order.
class PeerRecordingServer {
 public:
  PeerRecordingServer()
      : server_([this](ResponseWriter& response, Request& request) {
          // Requests on different connections may be handled at the same time, and takePeers reads
          // from the test thread, so the list is guarded.
          std::lock_guard lock(mu_);
          peers_.push_back(request.peerAddress);
          response.write("x");
        }) {}
  std::string url() const { return server_.url(); }
  // Hands over the list and leaves an empty one, so each case counts only its own requests.
  std::vector<std::string> takePeers() {
    std::lock_guard lock(mu_);
    return std::exchange(peers_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> peers_;
  // Declared last so that it is destroyed first: its handler uses mu_ and peers_, which must still
  // exist while the server shuts down.
  TestServer server_;
};

// Counts connections, relying on requests over one connection sharing a peer address while
// separate connections differ in theirs.
std::size_t distinct(const std::vector<std::string>& peers) { return std::set<std::string>(peers.begin(), peers.end()).size(); }

TYPED_TEST(ClientTest, IdleConnectionsAreReusedUpToTheLimit) {
  PeerRecordingServer server;
  struct Case {
    std::size_t maxIdle;
    std::size_t expectedConnections;
  };
  // Three requests in a row need three connections when none may be kept, and a single one when
  // one may wait idle between them.
  for (auto [maxIdle, expected] : {Case{0, 3}, Case{1, 1}}) {
    ClientOptions options;
    options.maxIdleConnections = maxIdle;
    TypeParam client(options);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.fetch({}, requestFor(server.url()), 10));
    EXPECT_EQ(distinct(server.takePeers()), expected) << "maxIdle " << maxIdle;
  }
}

// A kept-alive connection the server has closed meanwhile is not an error: the request goes
// out again on a new connection.
TYPED_TEST(ClientTest, KeptConnectionClosedByTheServerIsReplaced) {
  // Counts the requests that reach the handler. Two at the end means that the second fetch was
  // answered once, neither lost with the dead connection nor served twice.
  std::atomic<int> served{0};
  TestServer server([&](ResponseWriter& response, Request&) {
    ++served;
    response.write("x");
  }, fastLimits());
  ClientOptions options;
  options.maxIdleConnections = 1;
  TypeParam client(options);
  ASSERT_TRUE(client.fetch({}, requestFor(server.url()), 10));
  // Only after the server has dropped the connection does the next fetch meet a kept connection
  // that is dead; without this wait it could simply reuse a live one.
  ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 0; }));  // the server's idle limit
  auto again = client.fetch({}, requestFor(server.url()), 10);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "x");
  EXPECT_EQ(served.load(), 2);
}

// The limit counts idle connections to every host together; the one idle longest goes first.
TYPED_TEST(ClientTest, IdleLimitSpansHosts) {
  auto answer = [](ResponseWriter& response, Request&) { response.write("x"); };
  TestServer first(answer);
  TestServer second(answer);
  ClientOptions options;
  // With room for one idle connection in total, returning the one to second must push out the one
  // to first. A limit counted per host would leave both open.
  options.maxIdleConnections = 1;
  TypeParam client(options);
  ASSERT_TRUE(client.fetch({}, requestFor(first.url()), 10));
  // Confirms that the connection to first was kept; otherwise the later count of 0 would prove
  // nothing about it being pushed out.
  ASSERT_TRUE(eventually([&] { return first.server().openConnections() == 1; }));
  ASSERT_TRUE(client.fetch({}, requestFor(second.url()), 10));
  // The server notices the close a little after the client makes it, hence the polling.
  EXPECT_TRUE(eventually([&] { return first.server().openConnections() == 0; }));
  EXPECT_EQ(second.server().openConnections(), 1);
}

TYPED_TEST(ClientTest, HeadersCallbackSeesTheFinalReplyNotTheInterimOne) {
  // The script puts an interim 100 in front of the real reply. A client that took the 100 for the
  // reply would report the wrong status and no X-Final.
  ScriptedServer server(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 201 Created\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok");
  TypeParam client(ClientOptions{});
  std::vector<int> statuses;
  std::string body;
  ResponseHandlers handlers;
  // Each call is recorded, so the expected list {201} also rules out a second call for the interim
  // reply.
  handlers.onHeaders = [&](const ClientResponse& response) {
    statuses.push_back(response.status);
    EXPECT_EQ(response.headers.get("X-Final"), "yes");
    return core::ok();
  };
  handlers.onData = [&](std::string_view piece) {
    body.append(piece);
    return core::ok();
  };
  // With send the body goes to onData piece by piece, possibly in several calls, which is why the
  // handler appends.
  auto reply = client.send({}, requestFor("http://127.0.0.1:" + std::to_string(server.port()) + "/"), handlers);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(statuses, std::vector<int>{201});
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(body, "ok");
}

// What follows a 101 is no HTTP reply, and this client never asks to switch protocols.
TYPED_TEST(ClientTest, UnaskedSwitchingProtocolsFailsTheRequest) {
  // A complete 200 follows the 101. Treating the 101 like an ordinary interim reply would
  // therefore succeed, and the test would catch it.
  ScriptedServer server(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  TypeParam client(ClientOptions{});
  auto reply = client.fetch({}, requestFor("http://127.0.0.1:" + std::to_string(server.port()) + "/"), 100);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << reply.error().message();
  // The message has to name the status, so that a reader of the error can tell this from a broken
  // connection.
  EXPECT_NE(reply.error().message().find("101"), std::string::npos) << reply.error().message();
}

TYPED_TEST(ClientTest, HeadersCallbackRunsForRepliesWithoutBody) {
  TestServer server([](ResponseWriter& response, Request&) {
    response.header().set("X-Seen", "1");
    response.writeHeader(204);
  });
  TypeParam client(ClientOptions{});
  // A 204 has no body, so onHeaders cannot depend on the first piece of data arriving. HEAD covers
  // the method whose replies never carry a body.
  for (const char* method : {"GET", "HEAD"}) {
    int calls = 0;
    ResponseHandlers handlers;
    handlers.onHeaders = [&](const ClientResponse& response) {
      ++calls;
      EXPECT_EQ(response.status, 204);
      EXPECT_EQ(response.headers.get("X-Seen"), "1");
      return core::ok();
    };
    auto reply = client.send({}, requestFor(server.url(), method), handlers);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(calls, 1) << method;
  }
}

TYPED_TEST(ClientTest, CallbackErrorIsTheResult) {
  TestServer server([](ResponseWriter& response, Request&) { response.write(std::string(100000, 'd')); });
  TypeParam client(ClientOptions{});
  ResponseHandlers handlers;
  // The lambda names core::Status explicitly so that its return type is the one the handler
  // expects, not the type that core::fail returns.
  handlers.onData = [](std::string_view) { return core::Status(core::fail("stop here", core::ErrorKind::invalid)); };
  auto reply = client.send({}, requestFor(server.url()), handlers);
  ASSERT_FALSE(reply);
  // The callback's message and kind come back unchanged; the client must not turn its own early
  // stop into a transport error.
  EXPECT_EQ(reply.error().message(), "stop here");
  EXPECT_TRUE(reply.error().is(core::ErrorKind::invalid));
}

TYPED_TEST(ClientTest, SendsHeadersAndMethodAndKeepsContentEncoded) {
  TestServer server([](ResponseWriter& response, Request& request) {
    response.header().set("Content-Encoding", "gzip");  // not really: the client must not touch it
    // Echoes what arrived, with an empty string for a missing header. In the expected body, the
    // two spaces after "bytes=5-" enclose the empty Accept-Encoding.
    response.write(request.method + " " + request.headers.get("Range") + " " + request.headers.get("Accept-Encoding") +
                   (request.headers.has("Accept") ? " accept" : " no-accept"));
  });
  TypeParam client(ClientOptions{});
  auto request = requestFor(server.url(), "DELETE");
  request.headers.set("Range", "bytes=5-");
  auto reply = client.fetch({}, request, 100);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "DELETE bytes=5-  no-accept");  // only the caller's headers go out
  EXPECT_EQ(reply->headers.get("Content-Encoding"), "gzip");
}

TYPED_TEST(ClientTest, PortsOutsideOneTo65535AreRefusedBeforeConnecting) {
  TestServer server([](ResponseWriter& response, Request&) { response.write("x"); });
  std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    bool refused;
  };
  // The first URL guards against cutting the number to 16 bits: with a server on 40000 it says
  // 105536, and 105536 - 65536 is 40000 again. The twenty-digit port does not fit 64 bits either,
  // so parsing must survive overflow. Zero is refused however many digits it is written with.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(server.port() + 65536) + "/", true},  // would wrap onto the server
      {"http://127.0.0.1:83720/", true},
      {"http://127.0.0.1:65536/", true},
      {"http://127.0.0.1:99999999999999999999/", true},
      {"http://127.0.0.1:0/", true},
      {"https://127.0.0.1:00000/", true},
      {"http://127.0.0.1:65535/", false},  // nothing listens there: a transport error, not a refusal
      {"http://127.0.0.1:/", false},  // the scheme's port
  };
  // Some accepted cases go to ports outside the test's control, so a short limit keeps them from
  // holding up the test.
  TypeParam client(withTimeout(2s));
  for (const auto& c : cases) {
    auto reply = client.fetch({}, requestFor(c.url), 10);
    if (c.refused) {
      ASSERT_FALSE(reply) << c.url;
      EXPECT_TRUE(reply.error().is(core::ErrorKind::invalid)) << c.url << ": " << reply.error().message();
      EXPECT_NE(reply.error().message().find("port"), std::string::npos) << reply.error().message();
    } else {
      // What happens on these ports depends on the machine, so a reply or any error other than
      // invalid will do.
      EXPECT_TRUE(reply || !reply.error().is(core::ErrorKind::invalid)) << c.url << ": " << reply.error().message();
    }
  }
  // The value counts, not the number of digits: a five-digit port with three zeros in front is
  // eight characters long and still valid.
  auto leadingZeros = client.fetch({}, requestFor("http://127.0.0.1:000" + port + "/"), 10);
  ASSERT_TRUE(leadingZeros) << leadingZeros.error().message();
  EXPECT_EQ(leadingZeros->body, "x");
}

// Only what HTTP allows goes out: a method and field names made of tchar, field values of visible
// characters, obs-text, spaces and tabs. Anything else fails before a connection is made.
TYPED_TEST(ClientTest, RequestFieldsOutsideHttpSyntaxAreRefusedUnsent) {
  std::atomic<int> served{0};
  // Echoes method and value, so accepted cases prove that the bytes arrived unchanged, as in
  // "GET|a b\tc".
  TestServer server([&](ResponseWriter& response, Request& request) {
    ++served;
    response.write(request.method + "|" + request.headers.get("X-Value"));
  });
  struct Case {
    std::string name;
    std::string method;
    std::string field;
    std::string value;
    bool sent;
  };
  // The cases sit on the edges of the permitted ranges: "!" and "~" are the first and last visible
  // ASCII characters, 0x1f and 0x7f lie just outside. The "z" after a hex escape ends it, since it
  // is no hex digit. The NUL case gives its length because a plain literal would stop at the NUL.
  const Case cases[] = {
      {"plain", "GET", "X-Value", "a b\tc", true},
      {"every tchar", "M!#$%&'*+-.^_`|~9z", "X-Value", "v", true},
      {"obs-text value", "GET", "X-Value", "caf\xc3\xa9\xff", true},
      {"visible edge", "GET", "X-Value", "!~", true},
      {"tab in method", "GE\tT", "X-Value", "v", false},
      {"space in method", "GE T", "X-Value", "v", false},
      {"empty method", "", "X-Value", "v", false},
      {"separator in method", "GET(", "X-Value", "v", false},
      {"space in name", "GET", "X Value", "v", false},
      {"colon in name", "GET", "X:Value", "v", false},
      {"tab in name", "GET", "X\tValue", "v", false},
      {"obs-text in name", "GET", "X-Valu\xe9", "v", false},
      {"empty name", "GET", "", "v", false},
      {"control byte in value", "GET", "X-Value", "a\x01z", false},
      {"escape in value", "GET", "X-Value", "a\x1bz", false},
      {"unit separator in value", "GET", "X-Value", "a\x1fz", false},
      {"DEL in value", "GET", "X-Value", "a\x7fz", false},
      {"CR in value", "GET", "X-Value", "a\rz", false},
      {"LF in value", "GET", "X-Value", "a\nX-Evil: 1", false},
      {"NUL in value", "GET", "X-Value", std::string("a\0z", 3), false},
  };
  TypeParam client(ClientOptions{});
  for (const auto& c : cases) {
    auto request = requestFor(server.url(), c.method);
    request.headers.add(c.field, c.value);
    // Remembered per case, since accepted cases raise the counter too; a refused one must leave it
    // where it was.
    int before = served.load();
    auto reply = client.fetch({}, request, 100);
    if (c.sent) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->body, c.method + "|" + c.value) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_TRUE(reply.error().is(core::ErrorKind::invalid)) << c.name << ": " << reply.error().message();
      EXPECT_EQ(served.load(), before) << c.name;
    }
  }
}

// Clients on one loop share its idle connections, but one without room for them neither takes
// another's nor leaves its own.
TEST(AsyncClient, ClientWithoutIdleRoomOpensItsOwnConnections) {
  PeerRecordingServer server;
  EventLoopThread thread;
  // Only the keeper gets room for an idle connection; noRoom runs with the default options on the
  // same loop, where the keeper's connection is waiting.
  ClientOptions keeping;
  keeping.maxIdleConnections = 1;
  LoopClient keeper(keeping, thread);
  LoopClient noRoom(ClientOptions{}, thread);
  ASSERT_TRUE(keeper.fetch({}, requestFor(server.url()), 10));
  // Two requests rather than one: the first shows that noRoom does not take the keeper's
  // connection, the second that it kept none of its own.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(noRoom.fetch({}, requestFor(server.url()), 10));
  ASSERT_TRUE(keeper.fetch({}, requestFor(server.url()), 10));
  auto peers = server.takePeers();
  // The order is keeper, noRoom, noRoom, keeper. The keeper's two requests share one connection
  // and noRoom's use one each, which makes three distinct peers.
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[3], peers[0]) << "the keeper's connection waited for it";
  EXPECT_EQ(distinct(peers), 3u);
}

// Eight readers wait on one another at the server: only transfers that run side by side on the
// one loop thread can all be answered.
TEST(AsyncClient, TransfersRunSideBySideOnOneThreadAndLeaveTheirIdleLimit) {
  constexpr int readers = 8;
  std::mutex mu;
  std::condition_variable arrived;
  int waiting = 0;
  TestServer server([&](ResponseWriter& response, Request&) {
    std::unique_lock lock(mu);
    ++waiting;
    arrived.notify_all();
    // Each handler holds its reply until all eight have arrived. If transfers ran one after
    // another, the first would wait out its 3 s and answer "alone".
    bool all = arrived.wait_for(lock, 3s, [&] { return waiting == readers; });
    response.write(all ? "all" : "alone");
  });
  EventLoopThread thread;
  ClientOptions options;
  options.maxIdleConnections = 4;
  AsyncClient client(options);
  // Sized once and never resized, because the callbacks keep references to its elements.
  std::vector<std::promise<std::string>> bodies(readers);
  // All eight are started within one piece of loop work, so start must return without waiting for
  // its transfer.
  thread.loop().post([&] {
    for (auto& body : bodies) {
      // Shared by onData and the completion callback, since this iteration ends long before the
      // reply arrives.
      auto text = std::make_shared<std::string>();
      ResponseHandlers handlers;
      handlers.onData = [text](std::string_view piece) {
        text->append(piece);
        return core::ok();
      };
      client.start(thread.loop(), {}, requestFor(server.url()), handlers, [&body, text](auto reply) {
        body.set_value(reply ? *text : reply.error().message());
      });
    }
  });
  // Each get waits for its transfer, so all eight are finished before the connections are counted.
  // Four of the eight may then stay idle and the rest must be closed.
  for (auto& body : bodies) EXPECT_EQ(body.get_future().get(), "all");
  // Afterwards the loop keeps exactly its limit of idle connections.
  EXPECT_TRUE(eventually([&] { return server.server().openConnections() == 4; }))
      << server.server().openConnections() << " connections open";
}

// At the limit, a returned connection pushes the oldest idle one out; a spare one is dropped.
TEST(IdlePool, FullPoolTakesAReturnedConnectionButNoSpareOne) {
  // With room for two, 1 and 2 fill the pool, 3 is dropped as a spare, and 4 pushes out 1. That
  // leaves 2 and 4, and take returns the newest first: 4, then 2, then nothing.
  detail::IdlePool<int> pool(2);
  pool.put("route", 1);
  pool.put("route", 2);
  pool.putIfRoom("route", 3);
  pool.put("route", 4);
  EXPECT_EQ(pool.take("route"), 4);
  EXPECT_EQ(pool.take("route"), 2);
  EXPECT_EQ(pool.take("route"), std::nullopt);
  pool.putIfRoom("route", 5);  // with room, a spare one waits like any other
  EXPECT_EQ(pool.take("route"), 5);
}

// A request waiting for a connection of its own takes one that another request returns meanwhile;
// its own, once it stands, joins the idle ones. "held.test" answers its first lookup at once and
// the later ones when the test lets them; "/first" and "/slow" reply when the test lets them.
TEST(AsyncClient, RequestWaitingForItsConnectionTakesOneReturnedMeanwhile) {
  // Guards the flags, the lookup count and the peers, which the lookup, the server's handlers and
  // the test thread all use; changed announces that a flag was set.
  std::mutex mu;
  std::condition_variable changed;
  bool lookupsFree = false, firstFree = false, slowFree = false;
  int lookups = 0;
  std::vector<std::string> peers;
  // Gives up after 5 s, so that a failing test ends rather than leaving a lookup or handler
  // blocked. The mutex is released during the wait, which lets the other side set the flag.
  auto waitFor = [&](bool& flag) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 5s, [&] { return flag; });
  };
  auto let = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    changed.notify_all();
  };
  // Waits until both counts match exactly: how many requests reached the server and how many IPv4
  // lookups were asked.
  auto seen = [&](int requests, int lookupsAsked) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return int(peers.size()) == requests && lookups == lookupsAsked;
    });
  };
  detail::ScopedNameLookup names([&](const std::string&, detail::AddressFamily family) -> core::Result<detail::Addresses> {
    // IPv6 fails at once and before the count, so lookups grows by one for each IPv4 question
    // only.
    if (family == detail::AddressFamily::v6) return core::fail("no IPv6", core::ErrorKind::transport);
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = lookups++ == 0;
    }
    // Must run after the block above has released mu: waitFor locks the same mutex, which is not
    // recursive.
    if (!first) waitFor(lookupsFree);
    return detail::Addresses{boost::asio::ip::make_address("127.0.0.1")};
  });
  TestServer server([&](ResponseWriter& response, Request& request) {
    {
      std::lock_guard lock(mu);
      peers.push_back(request.peerAddress);
    }
    // The peer is recorded before this wait, so the test can see that a request has arrived while
    // its reply is still held back.
    waitFor(request.path == "/first" ? firstFree : slowFree);
    response.write("x");
  });
  std::promise<core::Result<ClientResponse>> first, waiting;  // outlive the loop, which may still answer
  EventLoopThread thread;
  ClientOptions options;
  options.maxIdleConnections = 4;
  AsyncClient client(options);
  auto start = [&](std::string_view path, std::promise<core::Result<ClientResponse>>& outcome) {
    auto url = "http://held.test:" + std::to_string(server.port()) + std::string(path);
    // url is copied because this function returns before the loop runs the work; outcome refers to
    // the caller's promise, which lives on.
    thread.loop().post([&, url] {
      client.start(thread.loop(), {}, requestFor(url), {}, [&](auto reply) { outcome.set_value(std::move(reply)); });
    });
  };
  // The first lookup is answered at once, so this request connects and is then held at the server,
  // keeping its connection busy.
  start("/first", first);
  ASSERT_TRUE(seen(1, 1));
  start("/slow", waiting);
  ASSERT_TRUE(seen(1, 2));  // its lookup is held
  // "/first" now finishes and returns its connection while "/slow" still waits for its lookup.
  let(firstFree);
  ASSERT_TRUE(first.get_future().get());
  // The lookup count is still 2 and the second lookup is still held, so "/slow" can only have
  // travelled on the returned connection; the equal peers below confirm it.
  ASSERT_TRUE(seen(2, 2)) << "the waiting request was not sent on the returned connection";
  EXPECT_EQ(peers[1], peers[0]);
  let(lookupsFree);  // its own connection stands now, with nobody waiting for it
  // One connection carries "/slow", which the server is still holding; the other is the one opened
  // for it and no longer needed.
  ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 2; }));
  let(slowFree);
  ASSERT_TRUE(waiting.get_future().get());
  // Both stay open for later requests: the spare one joined the idle ones.
  std::this_thread::sleep_for(100ms);
  // With a limit of 4 there is room for both. The pause before this gives a wrongly dropped
  // connection time to disappear from the server's count.
  EXPECT_EQ(server.server().openConnections(), 2);
}

TEST(AsyncClient, StoppingTheLoopEndsUnfinishedTransfersAsClosed) {
  TestServer server(stall);
  EventLoopThread thread;
  AsyncClient client(withTimeout(10s));
  std::promise<core::Result<ClientResponse>> first;
  std::promise<core::Result<ClientResponse>> later;
  // The returned callback holds a reference, so both promises are declared ahead of the work that
  // uses them and awaited before the test ends.
  auto record = [](std::promise<core::Result<ClientResponse>>& into) {
    return [&into](core::Result<ClientResponse> reply) { into.set_value(std::move(reply)); };
  };
  thread.loop().post([&] { client.start(thread.loop(), {}, requestFor(server.url()), {}, record(first)); });
  // Waits until the first transfer has its connection, so that stopping interrupts a request in
  // progress and not one yet to start.
  ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 1; }));
  auto before = Clock::now();
  // Stopping and starting in one piece of work fixes their order: later begins on a loop whose
  // transfers have already been stopped, and must still get its callback, also with closed.
  thread.loop().post([&] {
    stopTransfers(thread.loop());
    client.start(thread.loop(), {}, requestFor(server.url()), {}, record(later));
  });
  for (auto* outcome : {&first, &later}) {
    auto reply = outcome->get_future().get();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is(core::ErrorKind::closed)) << reply.error().message();
  }
  // Far below the 5 s stall and the 10 s time limit, so only the stop can have ended the first
  // transfer.
  EXPECT_LT(Clock::now() - before, 1s);
}

}  // namespace
}  // namespace tavrin::http
