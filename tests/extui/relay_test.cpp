/*
 * Runs the relay routes against a FakeGame on a real loopback socket and checks what the browser
 * receives, what the game is asked and what is logged. A request passes the method and origin
 * checks, then the resolver finds the game by probing its candidates, then the reader fetches the
 * resource. A failed read drops the selection and is tried once more after a new discovery. Most
 * tests call the routes directly with a recorder, while BrowserLeaving puts a server and router in
 * front. Log times come from a manual clock, so elapsed_ms is 0 unless a test moves it
 * mid-request.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "extui/fake_game.h"
#include "extui/fake_probes.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "extui/reader.h"
#include "extui/relay_routes.h"
#include "extui/resolver.h"
#include "gateway/origin_policy.h"
#include "gateway/pairing_gate.h"
#include "gateway/relay.h"
#include "http/listener.h"
#include "http/recorder.h"
#include "http/server.h"

namespace tavrin::extui {
namespace {

using namespace std::chrono_literals;
using testing::FakeGame;
using tavrin::testing::LogCapture;
using tavrin::testing::eventually;
using testing::ManualClock;

constexpr const char* appOrigin = "https://app.example";

// Members are destroyed in reverse order, so the routes go before the resolver they use, and the
// log capture goes last.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { build({game.candidate()}); }

  // Replaces the resolver and routes, so a test can call it again with other candidates; the new
  // resolver starts with nothing discovered.
  void build(std::vector<std::string> candidates) {
    // The routes are built on the old resolver, so they go before it is replaced.
    routes.reset();
    auto made = newResolver(candidates, newReader(newProbeClient()), clock.function(), 1s, 6750ms);
    ASSERT_TRUE(made) << made.error().message();
    resolver = std::move(*made);
    routes = std::make_unique<RelayRoutes>(policy, *resolver, clock.function());
  }

  // Calls the routes in this thread without a socket on the browser side; only the game side uses
  // the network.
  http::ResponseRecorder send(std::string method, std::string path, http::Headers headers = {}) {
    auto request = http::makeRequest(std::move(method), std::move(path), std::move(headers));
    // Asks the request for its method, because the parameter has been moved from.
    http::ResponseRecorder response(request.method == "HEAD");
    routes->serve(response, request);
    return response;
  }

  http::ResponseRecorder get(std::string path, std::string origin = appOrigin) {
    http::Headers headers;
    // An empty origin means no Origin header at all, as from a client that is not a web page.
    if (!origin.empty()) headers.set("Origin", origin);
    return send("GET", std::move(path), std::move(headers));
  }

  LogCapture log;
  ManualClock clock;
  gateway::NoPairing pairing;
  gateway::OriginPolicy policy{appOrigin, pairing};
  FakeGame game;
  std::unique_ptr<Resolver> resolver;
  std::unique_ptr<RelayRoutes> routes;
};

TEST_F(RelayTest, RelaysTheBodyWithTheExactContentTypeAndNothingElseOfTheGame) {
  // The reply also carries X-Game-Header, which must not show up in the relayed response.
  game.reply("/state", "application/json; charset=utf-8", R"({"valid":true,"H, m":100})");
  auto response = get("/api/v1/8111/state");
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body(), R"({"valid":true,"H, m":100})");
  EXPECT_EQ(response.headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Origin"), appOrigin);
  EXPECT_EQ(response.headers().get("Vary"), "Origin");
  EXPECT_FALSE(response.headers().has("X-Game-Header"));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(RelayTest, EachRouteReadsItsResourceWithItsAcceptHeader) {
  const struct {
    const char* bridgePath;
    const char* target;
    const char* accept;
    std::string body;
  } cases[] = {
      {"/api/v1/8111/state", "/state", "application/json", extuisim::sampleState()},
      {"/api/v1/8111/indicators", "/indicators", "application/json", extuisim::sampleIndicators()},
      {"/api/v1/8111/map-objects", "/map_obj.json", "application/json", extuisim::sampleMapObjects()},
      {"/api/v1/8111/map-info", "/map_info.json", "application/json", extuisim::sampleMapInfo()},
      {"/api/v1/8111/map-image", "/map.img", "image/png, image/jpeg", extuisim::sampleMapImage()},
      {"/api/v1/8111/icons-font", "/icons.ttf", "font/ttf, application/octet-stream", extuisim::sampleFont()},
      {"/api/v1/8111/gamechat", "/gamechat?lastId=0", "application/json", extuisim::sampleGamechat(0)},
  };
  for (const auto& c : cases) {
    auto response = get(c.bridgePath, "");
    EXPECT_EQ(response.status(), 200) << c.bridgePath;
    EXPECT_EQ(response.body(), c.body) << c.bridgePath;
    EXPECT_FALSE(response.headers().has("Access-Control-Allow-Origin"));  // no Origin, loopback peer
    // The last request is the route's own read; in the first round the three discovery probes come
    // before it.
    auto seen = game.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.accept, c.accept) << c.bridgePath;
  }
  // Shows that the samples differ by lastId, so the body compared above does depend on the query
  // sent.
  EXPECT_NE(extuisim::sampleGamechat(0), extuisim::sampleGamechat(1));
}

TEST_F(RelayTest, ContentTypesAreCheckedAgainstTheRoute) {
  const struct {
    const char* bridgePath;
    const char* upstreamPath;
    const char* contentType;
    bool relayed;
  } cases[] = {
      {"/api/v1/8111/state", "/state", "Application/JSON", true},
      {"/api/v1/8111/state", "/state", "application/json ;charset=utf-8", true},
      {"/api/v1/8111/state", "/state", "text/plain", false},
      {"/api/v1/8111/state", "/state", "", false},
      {"/api/v1/8111/state", "/state", "application/json-seq", false},
      {"/api/v1/8111/map-image", "/map.img", "image/jpeg", true},
      {"/api/v1/8111/map-image", "/map.img", "image/gif", false},
      {"/api/v1/8111/icons-font", "/icons.ttf", "application/x-font-ttf", true},
      {"/api/v1/8111/icons-font", "/icons.ttf", "application/octet-stream", true},
      {"/api/v1/8111/icons-font", "/icons.ttf", "font/woff2", false},
  };
  for (const auto& c : cases) {
    // The font's bytes, so that the rediscovery after a refusal still finds the game.
    game.reply(c.upstreamPath, c.contentType, extuisim::sampleFont());
    auto response = get(c.bridgePath);
    EXPECT_EQ(response.status(), c.relayed ? 200 : 502) << c.contentType;
    if (c.relayed) {
      // The type is passed on as the game spelled it, including capitals and the space before a
      // semicolon.
      EXPECT_EQ(response.headers().get("Content-Type"), c.contentType);
    } else {
      EXPECT_EQ(response.body(), "8111 unavailable\n");
    }
  }
}

#ifdef __SANITIZE_THREAD__
// Under ThreadSanitizer the instrumented client cannot read 8 MiB within the relay's 1.25 s on a
// two-core machine; the refusals one byte over each limit still run.
constexpr bool kInstrumentedForThreads = true;
#else
constexpr bool kInstrumentedForThreads = false;
#endif

TEST_F(RelayTest, BodiesAreRelayedUpToTheRouteLimit) {
  // Limits are inclusive: 2097152 bytes (2 MiB) pass for state and 8388608 (8 MiB) for the map
  // image, and one byte more gives 502.
  const struct {
    const char* bridgePath;
    const char* upstreamPath;
    const char* contentType;
    std::size_t size;
    bool relayed;
  } cases[] = {
      {"/api/v1/8111/state", "/state", "application/json", 2097152, true},
      {"/api/v1/8111/state", "/state", "application/json", 2097153, false},
      {"/api/v1/8111/gamechat", "/gamechat", "application/json", 2097153, false},
      {"/api/v1/8111/map-image", "/map.img", "image/jpeg", 8388608, true},
      {"/api/v1/8111/map-image", "/map.img", "image/png", 8388609, false},
  };
  for (const auto& c : cases) {
    // Skips only the accepted 8 MiB case.
    if (kInstrumentedForThreads && c.relayed && c.size > 2097152) continue;
    std::string body(c.size, 'a');
    game.reply(c.upstreamPath, c.contentType, body);
    auto response = get(c.bridgePath);
    EXPECT_EQ(response.status(), c.relayed ? 200 : 502) << c.bridgePath << " " << c.size;
    if (c.relayed) {
      EXPECT_EQ(response.body(), body);
      EXPECT_EQ(response.headers().get("Content-Length"), std::to_string(c.size));
    }
  }
}

TEST_F(RelayTest, ARedirectIsNotFollowed) {
  game.on("/state", [](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", "/elsewhere");
    w.writeHeader(302);
  });
  auto response = get("/api/v1/8111/state");
  EXPECT_EQ(response.status(), 502);
  EXPECT_EQ(game.count("/elsewhere"), 0u);
  // Both attempts reach the game, each getting the redirect as a failed read.
  EXPECT_EQ(game.count("/state"), 2u);
  // Two attempts failed but one record appears, as the clock stands still and the second falls
  // within the silent window.
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_NE(log.records()[0].find("kind=upstream_response invalidated=true"), std::string::npos) << log.records()[0];
}

TEST_F(RelayTest, OnlyGetRequestsReachTheGame) {
  http::Headers withOrigin;
  withOrigin.set("Origin", appOrigin);
  // Every method goes to both routes, yet only the final GET pair may cause traffic, and its
  // second read reuses the selection found by the first.
  for (const char* method : {"OPTIONS", "HEAD", "POST", "PUT", "DELETE", "PATCH", "GET"}) {
    send(method, "/api/v1/8111/state", withOrigin);
    send(method, "/api/v1/8111/map-image", withOrigin);
  }
  auto seen = game.requests();
  EXPECT_EQ(seen.size(), 3u + 2u);  // three probes, then one read per route
  for (const auto& request : seen) EXPECT_EQ(request.method, "GET") << request.target;
}

TEST_F(RelayTest, ProbesSendTheirAcceptHeaders) {
  ASSERT_EQ(get("/api/v1/8111/state").status(), 200);
  auto seen = game.requests();
  // Guards the indexing below; the probes run in a fixed order before the read of /state.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/map_info.json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[1].target, "/indicators");
  EXPECT_EQ(seen[1].accept, "application/json");
  EXPECT_EQ(seen[2].target, "/icons.ttf");
  EXPECT_EQ(seen[2].accept, "font/ttf, application/octet-stream");
}

TEST_F(RelayTest, MethodPreflightAndOriginChecks) {
  http::Headers preflight;
  preflight.set("Origin", appOrigin);
  // Sent in capitals to show that the value is matched without regard to case; the answer is in
  // lower case.
  preflight.set("Access-Control-Request-Private-Network", "TRUE");
  auto allowed = send("OPTIONS", "/api/v1/8111/state", preflight);
  EXPECT_EQ(allowed.status(), 204);
  EXPECT_EQ(allowed.headers().get("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(allowed.headers().get("Access-Control-Allow-Headers"), "Accept, X-Tavrin-Mobile-Pairing");
  EXPECT_EQ(allowed.headers().get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(allowed.headers().get("Access-Control-Allow-Origin"), appOrigin);

  http::Headers foreign;
  // The trailing slash alone makes this a different origin, since the comparison is exact.
  foreign.set("Origin", "https://app.example/");
  auto refused = send("OPTIONS", "/api/v1/8111/state", foreign);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), "origin forbidden\n");
  EXPECT_FALSE(refused.headers().has("Access-Control-Allow-Methods"));

  http::Headers withOrigin;
  withOrigin.set("Origin", appOrigin);
  auto head = send("HEAD", "/api/v1/8111/state", withOrigin);
  EXPECT_EQ(head.status(), 405);
  EXPECT_EQ(head.headers().get("Allow"), "GET, OPTIONS");
  EXPECT_FALSE(head.headers().has("Access-Control-Allow-Origin"));  // before any Origin check

  auto foreignGet = get("/api/v1/8111/state", "https://evil.example");
  EXPECT_EQ(foreignGet.status(), 403);
  EXPECT_FALSE(foreignGet.headers().has("Access-Control-Allow-Origin"));
  // Covers every request in this test: even the allowed preflight is answered without starting a
  // discovery.
  EXPECT_TRUE(game.requests().empty());
}

TEST_F(RelayTest, TwoFailedAttemptsAnswer502WithTheCorsHeaders) {
  ASSERT_EQ(get("/api/v1/8111/state").status(), 200);
  game.stop();

  // The first attempt fails on the known port and the second in discovery. The 502 still needs the
  // CORS headers, or the browser would hide the status from the page.
  auto response = get("/api/v1/8111/state");
  EXPECT_EQ(response.status(), 502);
  EXPECT_EQ(response.body(), "8111 unavailable\n");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Origin"), appOrigin);
  EXPECT_EQ(response.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RelayTest, FollowsTheGameToAnotherPortWithAFreshDiscovery) {
  std::string otherPort;
  {
    FakeGame probe;  // reserve a free port, then free it
    otherPort = probe.port();
  }
  // Both ports are candidates from the start, but only the first answers until the game moves.
  build({game.candidate(), "http://127.0.0.1:" + otherPort});
  ASSERT_EQ(get("/api/v1/8111/state").status(), 200);

  game.stop();
  FakeGame moved(otherPort);
  auto response = get("/api/v1/8111/state");
  EXPECT_EQ(response.status(), 200);
  // One request logs both records: its first attempt fails on the old port and its second succeeds
  // on the new one, with the generation going from 1 to 2.
  std::vector<std::string> expected = {
      "INFO ExtUI relay failure route=/state upstream_port=" + game.port() +
          " generation=1 elapsed_ms=0 kind=upstream_transport invalidated=true",
      "INFO ExtUI relay next read succeeded route=/state upstream_port=" + otherPort + " generation=2 elapsed_ms=0",
  };
  EXPECT_EQ(log.records(), expected);
  // A single probe of the new port shows that one discovery was enough.
  EXPECT_EQ(moved.count("/map_info.json"), 1u);
}

TEST_F(RelayTest, TheGameQuittingAndReturningIsLoggedOnceEach) {
  ASSERT_EQ(get("/api/v1/8111/state").status(), 200);
  // Saved because the returning game must listen on the same port, the only candidate the resolver
  // has.
  std::string port = game.port();
  game.stop();

  EXPECT_EQ(get("/api/v1/8111/state").status(), 502);  // transport failure, then failed discovery
  clock.advance(5s);
  EXPECT_EQ(get("/api/v1/8111/indicators").status(), 502);  // a new discovery fails; silent
  EXPECT_EQ(get("/api/v1/8111/indicators").status(), 502);  // remembered failure; silent

  FakeGame back(port);
  // Moves past the remembered failure so that the resolver probes again. At 7 s in all, the test
  // stays within the 30 s window, so the later failures remain silent.
  clock.advance(2s);
  EXPECT_EQ(get("/api/v1/8111/state").status(), 200);
  EXPECT_EQ(get("/api/v1/8111/state").status(), 200);

  // The generation is 2 although discoveries failed in between: only a successful one takes a new
  // number. The second good read logs nothing.
  std::vector<std::string> expected = {
      "INFO ExtUI relay failure route=/state upstream_port=" + port +
          " generation=1 elapsed_ms=0 kind=upstream_transport invalidated=true",
      "INFO ExtUI relay next read succeeded route=/state upstream_port=" + port + " generation=2 elapsed_ms=0",
  };
  EXPECT_EQ(log.records(), expected);
}

TEST_F(RelayTest, WithoutTheGameBothAttemptsFailAsDiscovery) {
  game.stop();
  EXPECT_EQ(get("/api/v1/8111/state").status(), 502);
  // No selection was ever made, so there is no port or generation to report and nothing to
  // invalidate.
  std::vector<std::string> expected = {
      "INFO ExtUI relay failure route=/state upstream_port=\"\" generation=0 elapsed_ms=0 kind=discovery "
      "invalidated=false",
  };
  EXPECT_EQ(log.records(), expected);
}

TEST_F(RelayTest, ABrowserThatGoesAwayCancelsTheRead) {
  // Holds the read open until the relay drops its connection, at most 5 s.
  game.on("/state", [](http::ResponseWriter&, http::Request& request) { request.context.waitFor(5s); });
  ASSERT_EQ(get("/api/v1/8111/indicators").status(), 200);  // discovered

  core::CancelSource browser;
  auto request = http::makeRequest("GET", "/api/v1/8111/state");
  request.context = browser.context();
  http::ResponseRecorder response;
  // The route blocks until the read ends, so it runs in its own thread; join comes before the
  // response is inspected.
  std::thread relay([&] { routes->serve(response, request); });
  // Cancelling only once the game has the request makes sure that a running read is interrupted,
  // not a discovery.
  ASSERT_TRUE(eventually([&] { return game.count("/state") == 1; }));
  browser.cancel();
  relay.join();

  EXPECT_FALSE(response.headerWritten());
  EXPECT_TRUE(response.abandoned());
  std::vector<std::string> expected = {
      "INFO ExtUI relay failure route=/state upstream_port=" + game.port() +
          " generation=1 elapsed_ms=0 kind=caller_canceled invalidated=false",
  };
  EXPECT_EQ(log.records(), expected);
  // Generation 1 shows that the old selection was kept: a caller leaving says nothing about the
  // game's health.
  auto selection = resolver->resolve(core::Context());  // not invalidated
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->generation, 1u);
}

// Opens a connection to 127.0.0.1:`port` and sends `request`; the socket, or -1.
int sendRaw(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A partial send counts as a failure too, and MSG_NOSIGNAL turns a write to a closed connection
  // into an error instead of a SIGPIPE that would kill the test.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Everything the Bridge sent on `fd` until it closed the connection (up to 5 s).
std::string readUntilClosed(int fd) {
  std::string received;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  // Stops on close, on an error or when the receive timeout expires, and returns what has arrived
  // by then.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, std::size_t(n));
  return received;
}

// A browser that closes its connection, or only its sending side, cancels the read; the Bridge
// answers nothing and closes.
class BrowserLeaving : public RelayTest, public ::testing::WithParamInterface<bool> {};

// Uses a raw socket so that the test decides how the connection ends: a full close for false, and
// for true a shutdown of the sending side with the receiving side still open.
TEST_P(BrowserLeaving, CancelsTheReadThroughTheRouterAndGetsNoReply) {
  const bool halfClose = GetParam();
  // Atomic because a server thread of the game writes it while the test polls it.
  std::atomic<bool> gameSawTheCancel{false};
  game.on("/state", [&](http::ResponseWriter&, http::Request& request) {
    gameSawTheCancel = request.context.waitFor(5s);
  });
  // Builds the path a real request takes: the routes fill the slots, the router owns the slots,
  // and the server passes requests to the router.
  gateway::RelaySlots slots;
  routes->plugInto(slots);
  gateway::Relay router(policy, std::move(slots));
  http::Server bridge(router, http::ServerLimits{});
  auto listener = http::listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  int port = listener->port();
  ASSERT_TRUE(bridge.serve(std::move(*listener)));

  int browser = sendRaw(port, "GET /api/v1/8111/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nOrigin: " + appOrigin + "\r\n\r\n");
  ASSERT_GE(browser, 0);
  // Waits until discovery is over and the read is pending, so that leaving cancels that read.
  ASSERT_TRUE(eventually([&] { return game.count("/state") == 1; }));
  if (halfClose) {
    // The browser can still receive after this, so an empty result shows that nothing was sent,
    // not even an error status.
    shutdown(browser, SHUT_WR);
    EXPECT_EQ(readUntilClosed(browser), "");
  }
  close(browser);

  EXPECT_TRUE(eventually([&] { return gameSawTheCancel.load(); }));
  // The record is written by a bridge thread after the cancel, so it has to be awaited before the
  // comparison.
  EXPECT_TRUE(eventually([&] { return !log.records().empty(); }));
  bridge.close();
  std::vector<std::string> expected = {
      "INFO ExtUI relay failure route=/state upstream_port=" + game.port() +
          " generation=1 elapsed_ms=0 kind=caller_canceled invalidated=false",
  };
  EXPECT_EQ(log.records(), expected);
  EXPECT_EQ(game.count("/state"), 1u);  // no second attempt for a caller who left
}

// Names the two runs, so results show Close and HalfClose instead of parameter indexes.
INSTANTIATE_TEST_SUITE_P(Relay, BrowserLeaving, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HalfClose" : "Close"; });

TEST_F(RelayTest, ASlowGameTimesOut) {
  game.on("/state", [](http::ResponseWriter& w, http::Request& request) {
    // Leaves without replying once the relay has hung up. The 3 s are real time, since this
    // timeout does not follow the manual clock.
    if (request.context.waitFor(3s)) return;
    w.writeHeader(200);
  });
  auto response = get("/api/v1/8111/state");
  EXPECT_EQ(response.status(), 502);
  // A timeout is retried like any other upstream failure, so the game sees two reads while the log
  // has one record.
  EXPECT_EQ(game.count("/state"), 2u);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_NE(log.records()[0].find("kind=upstream_timeout invalidated=true"), std::string::npos) << log.records()[0];
}

TEST(BoundedReader, ChecksStatusAndLimit) {
  FakeGame game;
  game.reply("/exact.json", "application/json", std::string(100, 'x'));
  game.on("/moved", [](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", "/exact.json");
    w.writeHeader(302);
  });
  auto read = newReader(newProbeClient());
  auto url = [&](const char* path) { return game.candidate() + path; };

  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  auto exact = read(core::Context(), url("/exact.json"), 100);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 100u);
  EXPECT_EQ(exact->contentType, "application/json");

  auto over = read(core::Context(), url("/exact.json"), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "/exact.json response exceeds 99 bytes");

  auto moved = read(core::Context(), url("/moved"), 100);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "/moved returned HTTP 302");
  // These are the two direct reads above; following the redirect would have made it three.
  EXPECT_EQ(game.count("/exact.json"), 2u);

  auto missing = read(core::Context(), url("/nothing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "/nothing returned HTTP 404");

  auto font = read(core::Context(), url("/icons.ttf"), 2097152);
  ASSERT_TRUE(font);
  // The caller passes only a URL and a limit, so the reader itself supplies the Accept header that
  // suits the font.
  EXPECT_EQ(game.requests().back().accept, "font/ttf, application/octet-stream");
}

}  // namespace
}  // namespace tavrin::extui
