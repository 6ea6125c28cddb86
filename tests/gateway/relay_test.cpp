/*
 * Sends requests through a real Relay and OriginPolicy and reads from the recorded reply which
 * slot or built-in answer took each one. The fixture builds the policy on a scripted pairing gate
 * and the relay on that policy, so a test that changes the gate's fields changes the verdict on
 * the next request. Most tests go through serve(), which calls serveHTTP; the event loop path is
 * tested by calling serveDeferred with a reply object that records. Bodies identify the route
 * taken, while status codes and headers show which check refused a request.
 */
#include "gateway/relay.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace tavrin::gateway {
namespace {

// The one origin the policy is built with. Tests send it as Origin and expect it echoed in
// Access-Control-Allow-Origin.
const std::string allowed = "https://tavrin.app";

// A pairing gate whose answers the test sets.
class ScriptedPairing : public PairingGate {
 public:
  // Applies to whatever request comes next, since usesPairingListener ignores its argument; the
  // Host header alone does not move a request to the pairing listener.
  bool pairingListener = false;
  bool sessionActive = false;
  std::string token;
  bool usesPairingListener(const http::Request&) const override { return pairingListener; }
  bool active(core::SystemTime) const override { return sessionActive; }
  // An empty token means that nothing is paired. Without the emptiness test, an empty value would
  // equal the empty token and be admitted.
  bool authorize(std::string_view value, core::SystemTime) const override { return !token.empty() && value == token; }
  bool allowPairingOrigin(std::string_view, const http::Request&) const override { return false; }
};

// Every slot answers 200 with its own name, so a test sees where the dispatch went.
class RelayFixture : public ::testing::Test {
 protected:
  RelayFixture() : policy_(allowed, pairing_), relay_(policy_, namedSlots()) {}

  // The inner lambda captures the name by value, because the handler runs long after this call has
  // returned.
  static http::HandlerFunc named(std::string name) {
    return [name](http::ResponseWriter& w, http::Request&) { w.write(name); };
  }

  static RelaySlots namedSlots() {
    RelaySlots slots;
    // Two paths share this slot and differ only in the flag, so the two words show that the relay
    // passed the right one.
    slots.pairingStart = [](http::ResponseWriter& w, http::Request&, bool rotate) {
      w.write(rotate ? "rotate" : "start");
    };
    slots.trayPairingPage = named("tray-page");
    slots.pairingComplete = named("complete");
    slots.isPublicPairingAsset = [](const http::Request& r) { return r.path.starts_with("/mobile/Standard/"); };
    slots.mobileAppAsset = named("asset");
    slots.timer = named("timer");
    slots.weaponSelection = named("weapon");
    slots.cache = named("cache");
    // Compares the whole path, so "/api/v1/8111/other" is no relay route although it shares the
    // prefix.
    slots.isRelayRoute = [](std::string_view path) { return path == "/api/v1/8111/state"; };
    slots.relayRoute = named("relay");
    // Writes a different text from relayRoute's "relay", so that a body shows whether the deferred
    // or the ordinary path answered. It must also call finish(), which the test checks.
    slots.relayRouteDeferred = [](http::Request&, const std::shared_ptr<http::DeferredReply>& reply) {
      reply->response().write("relay on the loop");
      reply->finish();
    };
    return slots;
  }

  http::ResponseRecorder serve(const std::string& method, const std::string& target, http::Headers headers = {}) {
    auto request = http::makeRequest(method, target, std::move(headers));
    // The recorder is told about HEAD up front, as the reply to that method must come out with
    // headers and no body.
    http::ResponseRecorder response(method == "HEAD");
    relay_.serveHTTP(response, request);
    return response;
  }

  // Members are constructed in declaration order: the gate must precede the policy that takes it,
  // and the policy the relay that takes it.
  ScriptedPairing pairing_;
  OriginPolicy policy_;
  Relay relay_;
};

// A deferred reply that records what the router or the relay slot answered.
class RecordedReply : public http::DeferredReply {
 public:
  http::ResponseWriter& response() override { return recorder; }
  void finish() override { finished = true; }
  http::EventLoop& loop() override { std::abort(); }  // the router never needs it
  http::ResponseRecorder recorder;
  // Stays false when the relay declines a request, which tells an untouched reply from a completed
  // one.
  bool finished = false;
};

// Only requests bound for a relay route are taken on the event loop, behind the same host and
// pairing checks; everything else goes to a worker as before.
TEST_F(RelayFixture, OnlyRelayRoutesAreTakenOnTheEventLoop) {
  struct Case {
    const char* target;
    const char* host;
    bool pairingListener;
    const char* token;
    // The expected return value of serveDeferred. When it is false, status and body are fillers
    // that are not compared. A foreign host on the loopback listener is declined, whereas a
    // missing token on the pairing listener is taken and answered with 401 right there.
    bool taken;
    int status;
    const char* body;
  } cases[] = {
      {"/api/v1/8111/state", "127.0.0.1:8877", false, "", true, 200, "relay on the loop"},
      {"/api/v1/8111/state?x=1", "127.0.0.1:8877", false, "", false, 0, ""},
      {"/api/v1/8111/other", "127.0.0.1:8877", false, "", false, 0, ""},
      {"/healthz", "127.0.0.1:8877", false, "", false, 0, ""},
      {"/api/v1/8111/state", "evil.example", false, "", false, 0, ""},
      {"/api/v1/8111/state", "192.168.1.20:8878", true, "", true, 401, "mobile pairing unavailable\n"},
      {"/api/v1/8111/state", "192.168.1.20:8878", true, "token", true, 200, "relay on the loop"},
  };
  for (const auto& c : cases) {
    pairing_.pairingListener = c.pairingListener;
    // The gate expects a token in every row, so an empty token in the table means a request
    // without the header, not a gate without a pairing.
    pairing_.token = "token";
    http::Headers headers;
    headers.set("Host", c.host);
    if (*c.token) headers.set("X-Tavrin-Mobile-Pairing", c.token);
    auto request = http::makeRequest("GET", c.target, headers);
    request.host = c.host;
    auto reply = std::make_shared<RecordedReply>();
    EXPECT_EQ(relay_.serveDeferred(request, reply), c.taken) << c.target << " " << c.host;
    EXPECT_EQ(reply->finished, c.taken) << c.target;
    // A declined request is still to be answered by a worker, so nothing may have been written to
    // its reply.
    if (!c.taken) {
      EXPECT_FALSE(reply->recorder.headerWritten()) << c.target;
      continue;
    }
    EXPECT_EQ(reply->recorder.status(), c.status) << c.target << " " << c.host;
    EXPECT_EQ(reply->recorder.body(), c.body) << c.target << " " << c.host;
    EXPECT_EQ(reply->recorder.headers().get("Cache-Control"), "no-store") << c.target;  // the 401 as well
  }
}

// Runs on the loopback listener. A query is treated differently per route:
// "/mobile-pairing?network=1" and "/api/v1/cache/status?x=1" still reach their slots, while
// "/healthz?a" is not found. A bare "?" counts as no query, so "/healthz?" answers like
// "/healthz".
TEST_F(RelayFixture, DispatchTable) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/api/v1/mobile/pairing/start", "start"},
      {"/api/v1/mobile/pairing/rotate", "rotate"},
      {"/api/v1/mobile/pairing/start?x=1", "not found\n"},
      {"/mobile-pairing", "tray-page"},
      {"/mobile-pairing?network=1", "tray-page"},
      {"/api/v1/mobile/pairing/complete", "not found\n"},  // only on a pairing listener
      {"/mobile/Standard/app.js", "not found\n"},          // likewise
      {"/api/v1/presentation/timer", "timer"},
      {"/api/v1/presentation/timer?x", "not found\n"},
      {"/api/v1/presentation/weapon-selection", "weapon"},
      {"/api/v1/cache/status", "cache"},
      {"/api/v1/cache/status?x=1", "cache"},
      {"/api/v1/8111/state", "relay"},
      {"/api/v1/8111/state?x=1", "not found\n"},
      {"/api/v1/8111/%73tate", "relay"},  // the path is compared after percent-decoding
      {"/healthz?", R"({"status":"ok","input":"official-8111-only"})"},
      {"/healthz?a", "not found\n"},
      {"/?x=1", "not found\n"},
      {"/nothing", "not found\n"},
  };
  for (const auto& c : cases) {
    auto response = serve("GET", c.target);
    EXPECT_EQ(response.body(), c.body) << c.target;
  }
}

TEST_F(RelayFixture, NotFoundCarriesSecurityHeaders) {
  auto response = serve("GET", "/nothing");
  EXPECT_EQ(response.status(), 404);
  EXPECT_EQ(response.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(response.headers().get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(response.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RelayFixture, HostMustBeLoopbackOnLoopbackListener) {
  for (const char* host : {"127.0.0.1:8878", "localhost:8878", "LOCALHOST", "[::1]:8878", "[::1]", "127.0.0.2"}) {
    http::Headers headers;
    headers.set("Host", host);
    EXPECT_EQ(serve("GET", "/healthz", headers).status(), 200) << host;
  }
  // Near misses: "::1" lacks brackets, "localhost." has a trailing dot, and the last one is a DNS
  // name that merely begins with a loopback address.
  for (const char* host : {"evil.example", "evil.example:8878", "192.168.1.2:8878", "", "::1", "localhost.:8878",
                           "127.0.0.1.nip.example"}) {
    http::Headers headers;
    headers.set("Host", host);
    // This path would otherwise answer "tray-page", so the 403 shows that the host is checked
    // before the dispatch.
    auto response = serve("GET", "/mobile-pairing", headers);
    EXPECT_EQ(response.status(), 403) << host;
    EXPECT_EQ(response.body(), "host forbidden\n") << host;
  }
}

TEST_F(RelayFixture, HostMustBeIPv4LiteralOnPairingListener) {
  pairing_.pairingListener = true;
  pairing_.token = "token";
  for (const char* host : {"192.168.77.2:4000", "192.168.77.2"}) {
    http::Headers headers;
    headers.set("Host", host);
    headers.set("X-Tavrin-Mobile-Pairing", "token");
    EXPECT_EQ(serve("GET", "/healthz", headers).status(), 200) << host;
  }
  // The token is valid here, which leaves the host as the only ground for refusal. "localhost" and
  // "[::1]" pass on the loopback listener but not on this one.
  for (const char* host : {"phone.example:4000", "localhost:4000", "[::1]:4000"}) {
    http::Headers headers;
    headers.set("Host", host);
    headers.set("X-Tavrin-Mobile-Pairing", "token");
    EXPECT_EQ(serve("GET", "/healthz", headers).body(), "host forbidden\n") << host;
  }
}

TEST_F(RelayFixture, PairingGate) {
  pairing_.pairingListener = true;
  http::Headers host;
  host.set("Host", "192.168.77.2:4000");

  auto refused = serve("GET", "/healthz", host);
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body(), "mobile pairing unavailable\n");
  EXPECT_EQ(refused.headers().get("Cache-Control"), "no-store");
  EXPECT_FALSE(refused.headers().has("Access-Control-Allow-Origin"));

  // The phone's page calls from the web app's origin and must read its refusal; another
  // origin learns nothing more than before.
  for (const auto& [origin, readable] : {std::pair{allowed, true}, std::pair{std::string("https://evil.example"), false}}) {
    http::Headers fromPage = host;
    fromPage.set("Origin", origin);
    auto answer = serve("GET", "/healthz", fromPage);
    EXPECT_EQ(answer.status(), 401) << origin;
    // get() is compared with an empty string for the foreign origin, which therefore must not be
    // named in the reply.
    EXPECT_EQ(answer.headers().get("Access-Control-Allow-Origin"), readable ? origin : "") << origin;
    EXPECT_EQ(answer.headers().get("X-Content-Type-Options"), "nosniff") << origin;
  }

  // The gate still has no token at this point: the public asset and the completion call are
  // answered without one, since a phone needs both before it is paired.
  EXPECT_EQ(serve("GET", "/mobile/Standard/app.js", host).body(), "asset");
  EXPECT_EQ(serve("POST", "/api/v1/mobile/pairing/complete", host).body(), "complete");

  // Preflights carry no token and reveal nothing: they pass the gate whatever the pairing's state.
  for (bool active : {false, true}) {
    pairing_.sessionActive = active;
    // Only 401 is ruled out, because the gate is the subject here and not what answers the
    // preflight afterwards.
    EXPECT_NE(serve("OPTIONS", "/healthz", host).status(), 401) << active;
  }

  pairing_.token = "right";
  http::Headers wrong = host;
  wrong.set("X-Tavrin-Mobile-Pairing", "wrong");
  EXPECT_EQ(serve("GET", "/healthz", wrong).status(), 401);
  http::Headers right = host;
  right.set("X-Tavrin-Mobile-Pairing", "right");
  EXPECT_EQ(serve("GET", "/healthz", right).status(), 200);
}

TEST_F(RelayFixture, StatusPage) {
  auto page = serve("GET", "/");
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.headers().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers().get("Content-Security-Policy"),
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors "
            "'none'; form-action 'none'");
  EXPECT_NE(page.body().find("<title>Tavrin Bridge</title>"), std::string::npos);
  EXPECT_NE(page.body().find("href=\"https://tavrin.app/launcher/\""), std::string::npos);

  auto head = serve("HEAD", "/");
  EXPECT_EQ(head.status(), 200);
  // Compares the full header set, so a header added to the GET page alone breaks this.
  EXPECT_EQ(head.headers(), page.headers());
  EXPECT_TRUE(head.body().empty());

  // OPTIONS is refused here as well, unlike on "/healthz", whose Allow header lists it.
  for (const char* method : {"POST", "OPTIONS", "PUT"}) {
    auto refused = serve(method, "/");
    EXPECT_EQ(refused.status(), 405) << method;
    EXPECT_EQ(refused.headers().get("Allow"), "GET, HEAD");
  }
}

TEST_F(RelayFixture, HealthAndCapabilities) {
  auto health = serve("GET", "/healthz");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.headers().get("Content-Type"), "application/json");
  EXPECT_FALSE(health.headers().has("Access-Control-Allow-Origin"));
  EXPECT_EQ(health.body(), R"({"status":"ok","input":"official-8111-only"})");

  http::Headers origin;
  origin.set("Origin", allowed);
  auto capabilities = serve("GET", "/api/v1/capabilities", origin);
  EXPECT_EQ(capabilities.headers().get("Access-Control-Allow-Origin"), allowed);
  // An exact text comparison: field order, the version strings and the route list all count, so
  // changing one of them in the reply means changing it here.
  EXPECT_EQ(capabilities.body(),
            R"({"schema_version":1,"bridge_protocol":1,"cache_protocol":4,"mobile_pairing_protocol":7,)"
            R"("presentation_timer_protocol":1,"bridge_version":"1.9.1","app_web_version":"1.16.1",)"
            R"("build_provenance":"local build","authenticode":false,"input":"official-8111-only",)"
            R"("write_commands":false,"routes":["state","indicators","map-objects","map-info","map-image",)"
            R"("icons-font","gamechat","cache-catalog","cache-status","cache-selection","cache-objects",)"
            R"("mobile-pairing","presentation-weapon-selection","presentation-timer"]})");

  auto post = serve("POST", "/healthz", origin);
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.headers().get("Allow"), "GET, OPTIONS");
  EXPECT_FALSE(post.headers().has("Access-Control-Allow-Origin"));  // refused before the Origin check

  http::Headers other;
  other.set("Origin", "https://evil.example");
  // The loopback listener refuses a foreign origin with this text; on the pairing listener,
  // without a token, the same origin gets the 401 first.
  EXPECT_EQ(serve("GET", "/healthz", other).body(), "origin forbidden\n");
}

}  // namespace
}  // namespace tavrin::gateway
