/*
 * Passes requests built in memory to OriginPolicy and reads the decision from its return value and
 * from the headers left in a recorder, without opening a socket. The tests with NoPairing cover
 * ordinary listeners, where the Origin header decides and, when it is absent, the peer address and
 * the kind of request. FakePairing then replaces the gate to show how a pairing listener widens
 * what is admitted. The last tests cover the loopback checks and the fixed security headers.
 */
#include "gateway/origin_policy.h"

#include <gtest/gtest.h>

#include "http/recorder.h"

namespace tavrin::gateway {
namespace {

// Compared as exact text: the table refuses the same site with a trailing slash, a capital letter
// or its default port written out.
const std::string allowed = "https://tavrin.app";

struct OriginCase {
  // Becomes part of the GoogleTest name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  const char* origin;  // nullptr: no Origin header
  const char* peer;
  // Selects both the method and the policy call: a write goes through requireBrowserOrigin, which
  // refuses a request without an Origin even from loopback.
  bool write;
  bool admitted;
};

class OriginTable : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTable, AdmitsOnlyTheExactOrigin) {
  const auto& c = GetParam();
  NoPairing pairing;
  OriginPolicy policy(allowed, pairing);
  http::Headers headers;
  if (c.origin) headers.set("Origin", c.origin);
  auto request = http::makeRequest(c.write ? "PUT" : "GET", "/api/v1/capabilities", headers);
  request.peerAddress = c.peer;
  http::ResponseRecorder response;
  bool admitted = c.write ? policy.requireBrowserOrigin(response, request) : policy.allowOrigin(response, request);
  EXPECT_EQ(admitted, c.admitted);
  bool echoed = response.header().has("Access-Control-Allow-Origin");
  // A loopback read without an Origin is admitted but has nothing to echo, so admission alone does
  // not imply the header.
  EXPECT_EQ(echoed, c.admitted && c.origin != nullptr);
  if (echoed) {
    EXPECT_EQ(response.header().get("Access-Control-Allow-Origin"), c.origin);
    // The answer differs by Origin, so Vary keeps a cache from handing one site's response to
    // another.
    EXPECT_EQ(response.header().get("Vary"), "Origin");
  }
  // Without this header browsers withhold the response to a cross-origin request sent with
  // credentials.
  EXPECT_FALSE(response.header().has("Access-Control-Allow-Credentials"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginTable,
    ::testing::Values(OriginCase{"Allowed", "https://tavrin.app", "127.0.0.1:5000", false, true},
                      OriginCase{"AllowedWrite", "https://tavrin.app", "127.0.0.1:5000", true, true},
                      OriginCase{"TrailingSlash", "https://tavrin.app/", "127.0.0.1:5000", false, false},
                      OriginCase{"OtherCase", "https://Tavrin.app", "127.0.0.1:5000", false, false},
                      OriginCase{"DefaultPortWrittenOut", "https://tavrin.app:443", "127.0.0.1:5000", false, false},
                      OriginCase{"OtherSite", "https://evil.example", "127.0.0.1:5000", false, false},
                      OriginCase{"NullOrigin", "null", "127.0.0.1:5000", false, false},
                      OriginCase{"NoOriginLoopbackRead", nullptr, "127.0.0.1:5000", false, true},
                      OriginCase{"NoOriginIPv6LoopbackRead", nullptr, "[::1]:5000", false, true},
                      OriginCase{"NoOriginEmptyPeerRead", nullptr, "", false, true},
                      OriginCase{"NoOriginLoopbackWrite", nullptr, "127.0.0.1:5000", true, false},
                      OriginCase{"NoOriginRemoteRead", nullptr, "192.168.1.5:5000", false, false},
                      OriginCase{"NoOriginUnsplittablePeer", nullptr, "127.0.0.1", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Preflight, AnswersWithListsAndPrivateNetworkOnlyWhenAsked) {
  NoPairing pairing;
  OriginPolicy policy(allowed, pairing);
  // The empty entry stands for a request without the header. "TRUE" and "true" both get the answer
  // "true", while "yes" counts as not asking.
  for (const char* ask : {"TRUE", "true", "", "yes"}) {
    http::Headers headers;
    headers.set("Origin", allowed);
    if (*ask) headers.set("Access-Control-Request-Private-Network", ask);
    auto request = http::makeRequest("OPTIONS", "/healthz", headers);
    http::ResponseRecorder response;
    policy.answerPreflight(response, request, "GET, OPTIONS", "Accept, X-Tavrin-Mobile-Pairing");
    EXPECT_EQ(response.status(), 204) << ask;
    EXPECT_EQ(response.headers().get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(response.headers().get("Access-Control-Allow-Headers"), "Accept, X-Tavrin-Mobile-Pairing");
    bool asked = http::equalsIgnoreCase(ask, "true");
    EXPECT_EQ(response.headers().get("Access-Control-Allow-Private-Network"), asked ? "true" : "") << ask;
    EXPECT_TRUE(response.body().empty());
  }
}

TEST(Preflight, RefusedOriginGetsNoAllowHeaders) {
  NoPairing pairing;
  OriginPolicy policy(allowed, pairing);
  http::Headers headers;
  headers.set("Origin", "https://evil.example");
  headers.set("Access-Control-Request-Private-Network", "true");
  auto request = http::makeRequest("OPTIONS", "/healthz", headers);
  http::ResponseRecorder response;
  policy.answerPreflight(response, request, "GET, OPTIONS", "Accept");
  EXPECT_EQ(response.status(), 403);
  EXPECT_EQ(response.body(), "origin forbidden\n");
  // A single allow header on the 403 would fail here, whatever its value, because the check is on
  // the name's prefix.
  for (const auto& [name, value] : response.headers()) EXPECT_FALSE(name.starts_with("Access-Control"));
}

// A pairing gate whose one pairing listener, 192.168.1.2:4000, served the page of that Origin;
// every request counts as a pairing-listener request.
class FakePairing : public NoPairing {
 public:
  bool usesPairingListener(const http::Request&) const override { return true; }
  bool allowPairingOrigin(std::string_view origin, const http::Request& request) const override {
    // Both parts must match: the Origin names the page, and localAddress names the listener that
    // took this request.
    return origin == "http://192.168.1.2:4000" && request.localAddress == "192.168.1.2:4000";
  }
};

// One request is changed step by step, so each check depends on the edits before it. Every check
// has its own recorder, so headers from an earlier answer cannot affect a later one.
TEST(OriginPolicy, PairingListenerAdmitsItsPageAndOriginlessRequests) {
  FakePairing pairing;
  OriginPolicy policy(allowed, pairing);
  auto request = http::makeRequest("PUT", "/api/v1/presentation/timer");
  request.peerAddress = "192.168.1.9:5000";
  request.localAddress = "192.168.1.2:4000";
  http::ResponseRecorder withoutOrigin;
  // A remote write without an Origin passes here because the gate reports a pairing listener;
  // under NoPairing the table refuses such a write even from loopback.
  EXPECT_TRUE(policy.requireBrowserOrigin(withoutOrigin, request));
  EXPECT_FALSE(withoutOrigin.header().has("Access-Control-Allow-Origin"));

  request.headers.set("Origin", "http://192.168.1.2:4000");
  http::ResponseRecorder pairingPage;
  EXPECT_TRUE(policy.requireBrowserOrigin(pairingPage, request));
  EXPECT_EQ(pairingPage.header().get("Access-Control-Allow-Origin"), "http://192.168.1.2:4000");

  // The gate decides with the request in hand: the same page Origin on another listener is refused.
  request.localAddress = "127.0.0.1:8878";
  http::ResponseRecorder otherListener;
  EXPECT_FALSE(policy.requireBrowserOrigin(otherListener, request));
  EXPECT_FALSE(otherListener.header().has("Access-Control-Allow-Origin"));

  // The local address is put back first, so that port 4001 in the Origin is the one mismatch left
  // to cause the refusal.
  request.localAddress = "192.168.1.2:4000";
  request.headers.set("Origin", "http://192.168.1.2:4001");
  http::ResponseRecorder otherPort;
  EXPECT_FALSE(policy.requireBrowserOrigin(otherPort, request));
}

TEST(LoopbackHost, Table) {
  for (const char* host : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.1.2.3", "127.255.255.255", "::1",
                           "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "[::1]", "::", "128.0.0.1", "10.0.0.1", "localhost.", "localhost.example",
                           "127.1", "127.0.0.01", "::1%lo", "", "::ffff:10.0.0.1", "evil.example"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
  EXPECT_TRUE(isLoopbackRemote("127.0.0.1:80"));
  EXPECT_TRUE(isLoopbackRemote("[::1]:80"));
  // A remote address needs a port, so "::1" fails here although isLoopbackHost accepts the same
  // text.
  EXPECT_FALSE(isLoopbackRemote("::1"));
  EXPECT_FALSE(isLoopbackRemote("10.0.0.1:80"));
}

TEST(SecurityHeaders, ReplaceEarlierValues) {
  http::ResponseRecorder response;
  // An earlier value is planted so that appending would leave two. Reading the full list of values
  // shows that "no-store" replaced "max-age=60".
  response.header().add("Cache-Control", "max-age=60");
  setSecurityHeaders(response);
  EXPECT_EQ(response.header().values("Cache-Control"), std::vector<std::string>{"no-store"});
  EXPECT_EQ(response.header().get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(response.header().get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(response.header().get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace tavrin::gateway
