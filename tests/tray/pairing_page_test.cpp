/*
 * Drives the tray's phone pairing page with hand-made requests and checks the replies as well as
 * the session left in the manager. The fixture gives the page a settable clock and two networks;
 * send() passes a request to the page and returns what it recorded, and currentDescriptor() reads
 * the same manager to tell whether a token was kept or replaced. Many tests start with a GET,
 * because that is what opens a session. The plain tests call the page's helper functions without a
 * session.
 */
#include "tray/pairing_page.h"

#include <gtest/gtest.h>
#include <tavrin/build_config.h>

#include <cstdlib>
#include <ctime>

#include "http/recorder.h"
#include "pairing/manager_fixture.h"
#include "tray/qr_png.h"

namespace tavrin::tray {
namespace {

using pairing::testing::kStart;

// The same-origin check compares this with the request's host, so the two must agree for a POST to
// pass.
const std::string kSameOrigin = "http://127.0.0.1:8878";
// Compared as an exact string. The "data:" source lets the QR image show, and "form-action 'self'"
// lets the rotation form be sent; scripts fall under "default-src 'none'".
const std::string kPagePolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

std::string siteHost() {
  std::string origin = build::webOrigin;
  return origin.substr(origin.find("://") + 3);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PairingPageTest : public pairing::testing::ManagerFixture {
 protected:
  // The base class is built first, so manager_ and handler_ exist here. The lambda reads now_ at
  // each call, so a test moves the page's time by assigning to now_.
  PairingPageTest() : page_(manager_, handler_, [this] { return now_; }) {
    setNetworks({{"eth0", "192.168.1.20"}, {"wlan0", "192.168.1.21"}});
  }

  // The defaults describe a request from this machine without headers; a test overrides only what
  // it is about.
  http::ResponseRecorder send(const std::string& method, const std::string& target, http::Headers headers = {},
                              std::string body = {}, std::string peer = "127.0.0.1:50000") {
    http::ResponseRecorder recorder(method == "HEAD");
    auto request = http::makeRequest(method, target, std::move(headers), std::move(body));
    request.peerAddress = std::move(peer);
    page_.serveTrayMobilePairing(recorder, request);
    return recorder;
  }
  http::ResponseRecorder get(const std::string& target) { return send("GET", target); }

  // The page's own form as a browser sends it: same-origin loopback.
  http::ResponseRecorder postSameOrigin(const std::string& target) {
    // No body is sent, so this request is judged by its Origin alone.
    http::Headers headers;
    headers.set("Origin", kSameOrigin);
    return send("POST", target, headers);
  }
  // The token form as a browser sends it under "Referrer-Policy: no-referrer": Origin "null".
  http::ResponseRecorder postToken(const std::string& target, const std::string& body,
                                   const std::string& type = "application/x-www-form-urlencoded") {
    // An Origin of "null" cannot show where the form came from, so the pairing token in the body
    // has to prove it.
    http::Headers headers;
    headers.set("Origin", "null");
    headers.set("Content-Type", type);
    return send("POST", target, headers, body);
  }

  pairing::MobilePairingDescriptor currentDescriptor() {
    auto current = manager_.current(now_);
    EXPECT_TRUE(current.has_value());
    // A missing session is reported as a failure and yields an empty descriptor, so the optional
    // is not read while empty.
    return current ? current->descriptor : pairing::MobilePairingDescriptor{};
  }
  // The expected URLs are built with the manager's port instead of a fixed number.
  std::string port() { return std::to_string(manager_.port()); }

  core::SystemTime now_ = kStart;
  TrayMobilePairing page_;
};

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(PairingPageTest, RefusesEveryRequestOutsideItsRules) {
  // Opens the session whose token some rows need and which must still be there at the end.
  ASSERT_EQ(get("/mobile-pairing").status(), 200);
  const std::string token = currentDescriptor().pairingToken;

  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;
    int status;
    std::string message;
  };
  const std::string form = "application/x-www-form-urlencoded";
  // Rows cover the caller's address, the edition, the origin or token, the network and the method.
  // A private but non-loopback peer is refused too. A POST with an unknown edition gets 403, not
  // the 400 that a GET gets, because its query is then no valid rotation request; extra or
  // repeated keys end the same way. The row with "%zz" carries the right token and fails only for
  // the broken pair beside it.
  const Case cases[] = {
      {"GET", "/mobile-pairing", {}, "", "192.168.1.30:50000", 403, "loopback required"},
      {"POST", "/mobile-pairing?rotate=1", {{"Origin", kSameOrigin}}, "", "[fd00::7]:50000", 403, "loopback required"},
      {"GET", "/mobile-pairing?edition=standard", {}, "", "127.0.0.1:1", 400, "invalid mobile edition"},
      {"GET", "/mobile-pairing?edition=Standard&edition=Standard", {}, "", "127.0.0.1:1", 400,
       "invalid mobile edition"},
      {"HEAD", "/mobile-pairing?edition=", {}, "", "127.0.0.1:1", 400, ""},
      {"POST", "/mobile-pairing?rotate=1&edition=Basic", {{"Origin", kSameOrigin}}, "", "127.0.0.1:1", 403,
       "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1&extra=1", {{"Origin", kSameOrigin}}, "", "127.0.0.1:1", 403,
       "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1&rotate=1", {{"Origin", kSameOrigin}}, "", "127.0.0.1:1", 403,
       "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=true", {{"Origin", kSameOrigin}}, "", "127.0.0.1:1", 403, "origin forbidden"},
      {"POST", "/mobile-pairing", {{"Origin", kSameOrigin}}, "", "127.0.0.1:1", 403, "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1", {}, "", "127.0.0.1:1", 403, "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1", {{"Origin", "https://tavrin.app"}}, "", "127.0.0.1:1", 403,
       "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1", {{"Origin", "null"}, {"Content-Type", form}}, "pairing-token=wrong",
       "127.0.0.1:1", 403, "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1", {{"Origin", "null"}, {"Content-Type", form}}, "pairing-token=",
       "127.0.0.1:1", 403, "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1", {{"Origin", "null"}, {"Content-Type", "text/plain"}},
       "pairing-token=" + token, "127.0.0.1:1", 403, "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1", {{"Origin", "null"}, {"Content-Type", form}},
       "pairing-token=" + token + "&x=%zz", "127.0.0.1:1", 403, "origin forbidden"},
      {"POST", "/mobile-pairing?rotate=1&network-address=10.9.9.9", {{"Origin", kSameOrigin}}, "", "127.0.0.1:1",
       409, "selected network unavailable"},
      {"POST", "/mobile-pairing?rotate=1&network-address=192.168.1.20&network-address=192.168.1.20",
       {{"Origin", kSameOrigin}}, "", "127.0.0.1:1", 409, "selected network unavailable"},
      {"PUT", "/mobile-pairing", {}, "", "127.0.0.1:1", 405, "method not allowed"},
      {"OPTIONS", "/mobile-pairing", {{"Origin", kSameOrigin}}, "", "127.0.0.1:1", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    auto reply = send(c.method, c.target, headers, c.body, c.peer);
    EXPECT_EQ(reply.status(), c.status) << c.method << " " << c.target;
    // A HEAD reply has no body, so its row leaves the message empty and only the status and
    // headers count.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply.body(), c.message + "\n") << c.method << " " << c.target;
    }
    EXPECT_EQ(reply.headers().get("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 405) {
      EXPECT_EQ(reply.headers().get("Allow"), "GET, HEAD, POST");
    }
  }
  // None of these replaced the session.
  EXPECT_EQ(currentDescriptor().pairingToken, token);
}

// What a browser says about who asked: "none" when the user opened the address, "same-origin"
// for the page's own links and form; "same-site" for any other port of this host.
struct FetchSiteCase {
  std::vector<std::string> values;  // the "Sec-Fetch-Site" values sent; none: no header
  bool served;
};
// The refused rows show that the value is matched by case, that a second header spoils a good
// first one, and that an empty value differs from no header at all, which is served.
const FetchSiteCase kFetchSiteCases[] = {
    {{"cross-site"}, false}, {{"same-site"}, false}, {{"Same-Origin"}, false},
    {{"none", "cross-site"}, false}, {{""}, false},
    {{"none"}, true}, {{"same-origin"}, true}, {{}, true},
};

http::Headers withFetchSite(const std::vector<std::string>& values, http::Headers headers = {}) {
  // Uses add, not set, so that the case with two values really sends both.
  for (const auto& value : values) headers.add("Sec-Fetch-Site", value);
  return headers;
}

std::string describe(const std::string& method, const std::vector<std::string>& values) {
  std::string text = method + " Sec-Fetch-Site:";
  // The brackets make an empty value visible in a failure message, where it would otherwise look
  // like a missing header.
  for (const auto& value : values) text += " [" + value + "]";
  return text;
}

// Runs the refused cases twice: first with no session, where none may start, then with a live one,
// which must stay as it is.
TEST_F(PairingPageTest, AnotherSitesRequestStartsNothing) {
  http::Headers sameOrigin;
  sameOrigin.set("Origin", kSameOrigin);
  for (const auto& c : kFetchSiteCases) {
    if (c.served) continue;
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      // The POST carries a good Origin and a valid rotation query, so only the Sec-Fetch-Site
      // value can be the reason for a refusal.
      auto reply = method == "POST" ? send("POST", "/mobile-pairing?rotate=1", withFetchSite(c.values, sameOrigin))
                                    : send(method, "/mobile-pairing?edition=Enhanced", withFetchSite(c.values));
      EXPECT_EQ(reply.status(), 403) << describe(method, c.values);
      if (method != "HEAD") {
        EXPECT_EQ(reply.body(), "origin forbidden\n") << describe(method, c.values);
      }
    }
  }
  EXPECT_EQ(listenCalls_, 0) << "no LAN listener was opened";
  EXPECT_FALSE(manager_.active(now_));

  // The session is opened as Standard on purpose: the GET and HEAD requests below ask for
  // Enhanced, which would replace it if they were served.
  ASSERT_EQ(get("/mobile-pairing?edition=Standard").status(), 200);
  const auto before = currentDescriptor();
  for (const auto& c : kFetchSiteCases) {
    if (c.served) continue;
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      auto reply = method == "POST" ? send("POST", "/mobile-pairing?rotate=1", withFetchSite(c.values, sameOrigin))
                                    : send(method, "/mobile-pairing?edition=Enhanced", withFetchSite(c.values));
      EXPECT_EQ(reply.status(), 403) << describe(method, c.values);
    }
  }
  const auto after = currentDescriptor();
  EXPECT_EQ(after.pairingToken, before.pairingToken) << "the session was not replaced";
  EXPECT_EQ(after.edition, "Standard");
  // The count was 0 before the one served GET, so both calls come from it and the refused requests
  // added none.
  EXPECT_EQ(listenCalls_, 2);
}

TEST_F(PairingPageTest, TheUsersOwnOpeningAndThePagesOwnRequestsAreServed) {
  http::Headers sameOrigin;
  sameOrigin.set("Origin", kSameOrigin);
  for (const auto& c : kFetchSiteCases) {
    if (!c.served) continue;
    EXPECT_EQ(send("GET", "/mobile-pairing", withFetchSite(c.values)).status(), 200) << describe("GET", c.values);
    EXPECT_EQ(send("HEAD", "/mobile-pairing", withFetchSite(c.values)).status(), 200) << describe("HEAD", c.values);
    // Read after the GET and the HEAD, so that the change seen below is due to the POST alone.
    const std::string token = currentDescriptor().pairingToken;
    auto rotated = send("POST", "/mobile-pairing?rotate=1", withFetchSite(c.values, sameOrigin));
    EXPECT_EQ(rotated.status(), 303) << describe("POST", c.values);
    EXPECT_NE(currentDescriptor().pairingToken, token) << describe("POST", c.values);
  }
}

TEST_F(PairingPageTest, NoPrivateNetworkIsUnavailable) {
  // Replaces the fixture's two networks before the first request, so there is no address a session
  // could offer.
  setNetworks({});
  auto reply = get("/mobile-pairing");
  EXPECT_EQ(reply.status(), 503);
  EXPECT_EQ(reply.body(), "mobile pairing unavailable\n");
}

TEST_F(PairingPageTest, AFailedRotationIsUnavailable) {
  ASSERT_EQ(get("/mobile-pairing").status(), 200);
  // Set only after a session exists, so the first GET succeeds and it is the rotation that meets
  // the failure.
  networksFail_ = true;
  auto reply = postSameOrigin("/mobile-pairing?rotate=1");
  EXPECT_EQ(reply.status(), 503);
  EXPECT_EQ(reply.body(), "mobile pairing unavailable\n");
}

TEST_F(PairingPageTest, ANamedAddressWithoutLiveSessionIsUnavailableForRotation) {
  // The address is one the fixture offers, yet without a session there are no candidates to find
  // it in. The answer is therefore 409, as for an unknown address.
  auto reply = postSameOrigin("/mobile-pairing?rotate=1&network-address=192.168.1.20");
  EXPECT_EQ(reply.status(), 409);
  EXPECT_EQ(reply.body(), "selected network unavailable\n");
}

TEST_F(PairingPageTest, AHandoffURLTooLongForAQRCodeFails) {
  // Only a made-up candidate makes the handoff URL exceed the largest QR code.
  setNetworks({{"eth0", std::string(2400, 'x')}});
  auto reply = get("/mobile-pairing");
  EXPECT_EQ(reply.status(), 500);
  EXPECT_EQ(reply.body(), "QR generation failed\n");
}

// ---------------------------------------------------------------------------------------------
// Network choice

TEST_F(PairingPageTest, AnIndexedChoiceIsRedirectedToItsAddress) {
  // An index outside the list falls back to the first address, but the Location keeps the number
  // as it was sent: "network=7" leads to eth0's address. The query is written in key order, so the
  // edition comes before the network.
  const std::pair<std::string, std::string> cases[] = {
      {"?network=1", "/mobile-pairing?network=1&network-address=192.168.1.21"},
      {"?network=7", "/mobile-pairing?network=7&network-address=192.168.1.20"},
      {"?network=-1", "/mobile-pairing?network=-1&network-address=192.168.1.20"},
      {"?network=0", "/mobile-pairing?network=0&network-address=192.168.1.20"},
      {"?network=1&edition=Standard", "/mobile-pairing?edition=Standard&network=1&network-address=192.168.1.21"},
  };
  for (const auto& [query, location] : cases) {
    auto reply = get("/mobile-pairing" + query);
    EXPECT_EQ(reply.status(), 302) << query;
    EXPECT_EQ(reply.headers().get("Location"), location);
    EXPECT_EQ(reply.headers().get("Cache-Control"), "no-store");
  }
  // Once the address is named there is no further redirect, so following the Location ends at a
  // page.
  EXPECT_EQ(get("/mobile-pairing?network=1&network-address=192.168.1.21").status(), 200);
}

TEST_F(PairingPageTest, AVanishedAddressShowsTheChoiceAgainWithoutCodeOrForm) {
  auto reply = get("/mobile-pairing?network-address=192.168.1.99");
  EXPECT_EQ(reply.status(), 200);
  const auto& html = reply.body();
  EXPECT_TRUE(contains(html, "<h1>重新选择局域网</h1>"));
  EXPECT_TRUE(contains(html, "<p>已选择的网卡地址不再可用，请选择与手机同一 Wi-Fi 的当前地址。</p>"));
  EXPECT_FALSE(contains(html, "<img"));
  EXPECT_FALSE(contains(html, "<form"));
  // A session is running, but without a code or a form its token has no place on this page.
  EXPECT_FALSE(contains(html, currentDescriptor().pairingToken));
  // No candidate is marked, and the links still offer every current address.
  EXPECT_TRUE(contains(html,
                       "<nav class=\"networks\"><a href=\"/mobile-pairing?network=0&amp;network-address=192.168.1.20\">"
                       "eth0 · 192.168.1.20</a><a href=\"/mobile-pairing?network=1&amp;network-address=192.168.1.21\">"
                       "wlan0 · 192.168.1.21</a></nav>"));
  // The edition links carry the vanished address along, so switching the edition does not quietly
  // pick another network.
  EXPECT_TRUE(contains(html, "href=\"/mobile-pairing?edition=Standard&amp;network-address=192.168.1.99\""));
}

TEST(SelectedPairingNetwork, ReadsTheAddressOrTheIndex) {
  const std::vector<pairing::MobileNetworkCandidate> networks = {{"eth0", "192.168.1.20", "", ""},
                                                                 {"wlan0", "192.168.1.21", "", ""}};
  // A named address outranks the index, and one that is unknown or repeated gives -1. An index
  // that is no number, out of range or too large to hold gives 0 instead. "%2B1" decodes to "+1"
  // and counts as 1, while a bare "+" decodes to a space and is refused. Of two indexes the first
  // is used.
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"?network=1", 1},
      {"?network=%2B1", 1},
      {"?network=+1", 0},  // a space and a digit
      {"?network=1&network=0", 1},
      {"?network=2", 0},
      {"?network=abc", 0},
      {"?network=1x", 0},
      {"?network=99999999999999999999", 0},
      {"?network-address=192.168.1.21&network=0", 1},
      {"?network-address=192.168.1.22", -1},
      {"?network-address=192.168.1.21&network-address=192.168.1.21", -1},
  };
  for (const auto& [query, index] : cases) {
    EXPECT_EQ(selectedPairingNetwork(http::makeRequest("GET", "/mobile-pairing" + query), networks), index) << query;
  }
}

// ---------------------------------------------------------------------------------------------
// The ready and connected pages

TEST_F(PairingPageTest, TheEnhancedPageShowsTheHandoffToTheSiteAsQRCode) {
  auto reply = get("/mobile-pairing");
  ASSERT_EQ(reply.status(), 200);
  auto descriptor = currentDescriptor();
  EXPECT_EQ(descriptor.edition, "Enhanced");
  // Asserted because the expected link below spells this time out, with its colons as %3A.
  ASSERT_EQ(descriptor.pairingExpiresAt, "2027-01-15T08:05:00Z");

  const auto& headers = reply.headers();
  EXPECT_EQ(headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headers.get("Content-Security-Policy"), kPagePolicy);
  EXPECT_EQ(headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(headers.get("X-Content-Type-Options"), "nosniff");

  // The pairing fields follow the "#", and a browser does not send that part to the server, so the
  // token stays out of the request to the site. They are in key order, and mobile-lan is a whole
  // URL, so its own colons and slashes are escaped.
  const std::string handoff = "https://" + siteHost() + "/mobile/Enhanced/?handoff=bridge-tray#bridge-pairing=" +
                              descriptor.bridgePairingID +
                              "&mobile-edition=Enhanced&mobile-lan=http%3A%2F%2F192.168.1.20%3A" + port() +
                              "%2Fmobile%2FEnhanced%2F&mobile-pairing=" + descriptor.pairingToken +
                              "&mobile-tray=1&pairing-expires=2027-01-15T08%3A05%3A00Z";
  EXPECT_EQ(trayPairingHandoffURL(0, descriptor, siteHost()), handoff);
  // The expected image is made from the expected link. Finding the same data URL in the page
  // proves what the code contains without decoding it.
  auto qr = qrCodeDataURL(handoff);
  ASSERT_TRUE(qr.has_value());

  const auto& html = reply.body();
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"zh-CN\">"));
  EXPECT_TRUE(contains(html, "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"));
  EXPECT_TRUE(contains(html, "<title>连接手机 · Tavrin Bridge</title>"));
  EXPECT_TRUE(contains(html, "<small>TAVRIN BRIDGE</small><h1>连接手机</h1>"));
  EXPECT_TRUE(contains(html, "<nav class=\"editions\" aria-label=\"选择手机版本\">"
                             "<a href=\"/mobile-pairing?edition=Standard&amp;network-address=192.168.1.20\">普通版</a>"
                             "<a class=\"selected\" href=\"/mobile-pairing?edition=Enhanced&amp;network-address="
                             "192.168.1.20\">增强版</a></nav>"));
  EXPECT_TRUE(contains(html, "<img src=\"" + *qr + "\" alt=\"Tavrin 手机配对二维码\" width=\"300\" height=\"300\">"));
  // No edition appears in these network links, unlike on the Standard page, where it has to be
  // carried along.
  EXPECT_TRUE(contains(html, "<a class=\"selected\" href=\"/mobile-pairing?network=0&amp;network-address=192.168.1.20\">"
                             "eth0 · 192.168.1.20</a><a href=\"/mobile-pairing?network=1&amp;network-address="
                             "192.168.1.21\">wlan0 · 192.168.1.21</a>"));
  // Before a phone has connected, the footer shows when the code runs out; the connected page
  // shows the end of the session. The hidden token is what lets the form pass when the browser
  // sends an Origin of "null".
  EXPECT_TRUE(contains(html, "<footer><span>" + formatPairingExpiry(descriptor.pairingExpiresAt) + "</span>"
                             "<form method=\"post\" action=\"/mobile-pairing?rotate=1&amp;network-address="
                             "192.168.1.20\"><input type=\"hidden\" name=\"pairing-token\" value=\"" +
                             descriptor.pairingToken +
                             "\"><button class=\"regenerate\" type=\"submit\">重新生成并撤销旧会话</button></form>"));
  EXPECT_FALSE(contains(html, "<script"));
}

TEST_F(PairingPageTest, TheStandardPageLeadsStraightToTheLANListener) {
  // Naming the index together with its address avoids the redirect that an index alone would
  // cause.
  auto reply = get("/mobile-pairing?edition=Standard&network=1&network-address=192.168.1.21");
  ASSERT_EQ(reply.status(), 200);
  auto descriptor = currentDescriptor();
  EXPECT_EQ(descriptor.edition, "Standard");
  // This edition skips the site and points at the chosen LAN address itself, so it needs neither
  // the LAN field nor an expiry. The token again sits behind the "#".
  const std::string handoff = "http://192.168.1.21:" + port() +
                              "/mobile/Standard/#mobile-edition=Standard&mobile-pairing=" + descriptor.pairingToken;
  EXPECT_EQ(trayPairingHandoffURL(1, descriptor, siteHost()), handoff);
  auto qr = qrCodeDataURL(handoff);
  ASSERT_TRUE(qr.has_value());

  const auto& html = reply.body();
  // The edition links and the form action end alike, so both keep the chosen network.
  const std::string suffix = "&amp;network=1&amp;network-address=192.168.1.21";
  EXPECT_TRUE(contains(html, "<img src=\"" + *qr + "\""));
  EXPECT_TRUE(contains(html, "<a class=\"selected\" href=\"/mobile-pairing?edition=Standard" + suffix + "\">普通版</a>"
                             "<a href=\"/mobile-pairing?edition=Enhanced" + suffix + "\">增强版</a>"));
  EXPECT_TRUE(contains(html, "<a href=\"/mobile-pairing?network=0&edition=Standard&amp;network-address=192.168.1.20\">"
                             "eth0 · 192.168.1.20</a><a class=\"selected\" href=\"/mobile-pairing?network=1&edition="
                             "Standard&amp;network-address=192.168.1.21\">wlan0 · 192.168.1.21</a>"));
  EXPECT_TRUE(contains(html, "action=\"/mobile-pairing?edition=Standard&amp;rotate=1" + suffix + "\""));
}

TEST_F(PairingPageTest, ReloadingReusesTheSessionAndKeepsItsEdition) {
  ASSERT_EQ(get("/mobile-pairing?edition=Standard").status(), 200);
  const std::string token = currentDescriptor().pairingToken;
  // Names no edition, which here means the running session's one and not the Enhanced default of a
  // first visit.
  auto reload = get("/mobile-pairing");
  ASSERT_EQ(reload.status(), 200);
  EXPECT_EQ(currentDescriptor().pairingToken, token);
  EXPECT_EQ(currentDescriptor().edition, "Standard");
  EXPECT_TRUE(contains(reload.body(), "<a class=\"selected\" href=\"/mobile-pairing?edition=Standard"));

  // Switching the edition replaces the session.
  ASSERT_EQ(get("/mobile-pairing?edition=Enhanced").status(), 200);
  EXPECT_NE(currentDescriptor().pairingToken, token);
  // The manager must follow the switch too, not just the page: the former edition is no longer
  // allowed.
  EXPECT_FALSE(manager_.allowsEdition("Standard", now_));
}

TEST_F(PairingPageTest, AClaimedSessionShowsThePhoneAsConnected) {
  ASSERT_EQ(get("/mobile-pairing").status(), 200);
  const std::string token = currentDescriptor().pairingToken;
  // Stands in for the phone redeeming the code; from here on the page shows the connected state.
  ASSERT_EQ(manager_.claim(token, now_).outcome, pairing::PairingOutcome::completed);

  now_ += std::chrono::minutes(10);  // past the code's window; the session lives on
  auto reply = get("/mobile-pairing");
  ASSERT_EQ(reply.status(), 200);
  auto descriptor = currentDescriptor();
  // Ten minutes on, the page must find the claimed session and not start a new one.
  EXPECT_EQ(descriptor.pairingToken, token);
  const auto& html = reply.body();
  EXPECT_TRUE(contains(html, "<h1>手机已连接</h1>"));
  EXPECT_TRUE(contains(html, "<p>当前手机会话仍然有效。关闭电脑网页不会中断手机；请保持 Bridge 运行。</p>"));
  EXPECT_FALSE(contains(html, "<img"));
  // The time shown is now the end of the session, since the code's own window has passed.
  EXPECT_TRUE(contains(html, "<span>" + formatPairingExpiry(descriptor.expiresAt) + "</span>"));
  // The form stays on the connected page, so the user can still end the phone's session from
  // there.
  EXPECT_TRUE(contains(html, "name=\"pairing-token\" value=\"" + token + "\""));
  EXPECT_TRUE(manager_.authorize(token, now_));

  auto redirect = get("/mobile-pairing?network=1");
  EXPECT_EQ(redirect.status(), 302);
  EXPECT_EQ(redirect.headers().get("Location"), "/mobile-pairing?network=1&network-address=192.168.1.21");

  // Asking for the other edition starts a session of it, which ends the phone's claim.
  auto standard = get("/mobile-pairing?edition=Standard");
  ASSERT_EQ(standard.status(), 200);
  EXPECT_TRUE(contains(standard.body(), "<h1>连接手机</h1>"));
  // The phone's token stops working along with the session it belonged to.
  EXPECT_FALSE(manager_.authorize(token, now_));
}

TEST_F(PairingPageTest, HeadAnswersAsGetWithoutBody) {
  // The targets cover four kinds of reply: the normal page, a redirect, the page for choosing a
  // network again, and an error.
  for (const std::string target : {"/mobile-pairing?edition=Standard", "/mobile-pairing?network=1",
                                   "/mobile-pairing?network-address=10.0.0.1", "/mobile-pairing?edition=x"}) {
    // The GET goes first, so its session exists when the HEAD arrives and both replies describe
    // the same state.
    auto full = send("GET", target);
    auto head = send("HEAD", target);
    EXPECT_EQ(head.status(), full.status()) << target;
    EXPECT_EQ(head.headers(), full.headers()) << target;
    EXPECT_EQ(head.body(), "") << target;
    // The redirect's body is left open; the others must have one, or the empty HEAD body would
    // prove nothing.
    if (full.status() != 302) {
      EXPECT_FALSE(full.body().empty()) << target;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rotation

TEST_F(PairingPageTest, ThePagesOwnFormReplacesTheSessionAndRevokesTheOldToken) {
  ASSERT_EQ(get("/mobile-pairing").status(), 200);
  const std::string old = currentDescriptor().pairingToken;
  // Claimed first, to show that rotation also cuts off a phone that is already connected.
  ASSERT_EQ(manager_.claim(old, now_).outcome, pairing::PairingOutcome::completed);

  auto reply = postSameOrigin("/mobile-pairing?rotate=1");
  // A 303 makes the browser go on with a GET, so reloading the resulting page does not rotate
  // again.
  EXPECT_EQ(reply.status(), 303);
  EXPECT_EQ(reply.headers().get("Location"), "/mobile-pairing");
  EXPECT_EQ(reply.headers().get("Cache-Control"), "no-store");
  auto fresh = currentDescriptor();
  EXPECT_NE(fresh.pairingToken, old);
  EXPECT_EQ(fresh.edition, "Enhanced");
  EXPECT_FALSE(manager_.authorize(old, now_));
  // The old token is refused for claiming as well as for access.
  EXPECT_EQ(manager_.claim(old, now_).outcome, pairing::PairingOutcome::invalid);
}

TEST_F(PairingPageTest, TheTokenFormRotatesAndKeepsEditionAndNetwork) {
  ASSERT_EQ(get("/mobile-pairing?edition=Standard").status(), 200);
  const std::string old = currentDescriptor().pairingToken;
  // Names the second network and the non-default edition, so that losing either one on the way
  // would show in the Location.
  auto reply = postToken("/mobile-pairing?edition=Standard&rotate=1&network=1&network-address=192.168.1.21",
                         "pairing-token=" + old);
  EXPECT_EQ(reply.status(), 303);
  // The rotate key is dropped and the rest is kept in key order.
  EXPECT_EQ(reply.headers().get("Location"), "/mobile-pairing?edition=Standard&network=1&network-address=192.168.1.21");
  auto fresh = currentDescriptor();
  EXPECT_NE(fresh.pairingToken, old);
  EXPECT_EQ(fresh.edition, "Standard");

  // The old token no longer proves the session.
  auto again = postToken("/mobile-pairing?rotate=1", "pairing-token=" + old);
  EXPECT_EQ(again.status(), 403);
  EXPECT_EQ(currentDescriptor().pairingToken, fresh.pairingToken);
}

TEST_F(PairingPageTest, TheTokenFormIsReadUpTo4096Bytes) {
  ASSERT_EQ(get("/mobile-pairing").status(), 200);
  // Pads the form with a harmless field to an exact length. The size must be at least that of the
  // unpadded form, or the unsigned subtraction wraps round. The token is read at each call, so the
  // form fits the current session.
  auto formOfSize = [&](std::size_t size) {
    std::string form = "pairing-token=" + currentDescriptor().pairingToken + "&pad=";
    form.append(size - form.size(), 'x');
    return form;
  };
  // One byte over the limit is refused even though the token stands at the front. This goes first
  // because a refusal leaves the session alone, while the accepted form replaces it.
  EXPECT_EQ(postToken("/mobile-pairing?rotate=1", formOfSize(4097)).status(), 403);
  EXPECT_EQ(postToken("/mobile-pairing?rotate=1", formOfSize(4096)).status(), 303);
}

TEST(SameOriginTrayPairingRequest, NeedsAnHTTPLoopbackOriginEqualToTheHost) {
  struct Case {
    std::string origin;
    std::string host;
    bool same;
  };
  // The scheme may be in capitals, but the host must match letter for letter. A path, a query or a
  // user name in the origin spoils it, even a lone "/". Matching the host is not enough either:
  // the LAN address and the site name equal theirs and fail for not being loopback.
  const Case cases[] = {
      {"http://127.0.0.1:8878", "127.0.0.1:8878", true},
      {"http://localhost:8878", "localhost:8878", true},
      {"http://[::1]:8878", "[::1]:8878", true},
      {"http://127.0.0.1", "127.0.0.1", true},
      {"HTTP://127.0.0.1:8878", "127.0.0.1:8878", true},
      {"http://LOCALHOST:8878", "localhost:8878", false},
      {"https://127.0.0.1:8878", "127.0.0.1:8878", false},
      {"http://127.0.0.1:8878/", "127.0.0.1:8878", false},
      {"http://127.0.0.1:8878?x", "127.0.0.1:8878", false},
      {"http://u@127.0.0.1:8878", "127.0.0.1:8878", false},
      {"http://127.0.0.1:8879", "127.0.0.1:8878", false},
      {"http://192.168.1.20:8878", "192.168.1.20:8878", false},
      {"http://tavrin.app", "tavrin.app", false},
      {"null", "127.0.0.1:8878", false},
      {"", "127.0.0.1:8878", false},
      {"http://127.0.0.1:8878", "", false},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // An empty origin in a row means that no header is sent.
    if (!c.origin.empty()) headers.set("Origin", c.origin);
    auto request = http::makeRequest("POST", "/mobile-pairing?rotate=1", headers);
    // Overrides the host the request was made with, so each row sets both sides of the comparison.
    request.host = c.host;
    EXPECT_EQ(sameOriginTrayPairingRequest(request), c.same) << c.origin << " " << c.host;
  }
}

TEST(TrayPairingRotationRequest, AcceptsOnlyTheFormsOwnQuery) {
  // Rotate must appear once with the value 1, beside no keys but those of the page's own form. The
  // token counts as foreign here, since the form sends it in the body and not in the address.
  const std::pair<std::string, bool> cases[] = {
      {"?rotate=1", true},
      {"?edition=Standard&rotate=1&network=1&network-address=192.168.1.21", true},
      {"?rotate=1&rotate=1", false},
      {"?rotate=0", false},
      {"?rotate=1&pairing-token=x", false},
      {"", false},
  };
  for (const auto& [query, rotation] : cases) {
    EXPECT_EQ(trayPairingRotationRequest(http::makeRequest("POST", "/mobile-pairing" + query)), rotation) << query;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing the page

TEST(WriteTrayPairingPage, EscapesShownTextAndQueryEscapesLinkAddresses) {
  // Each text field holds characters that HTML treats specially. The network address also contains
  // "&" and "=", so a link that was only HTML-escaped would gain a second parameter.
  TrayPairingPage page{"<T&'\">", "<m>", "not a time", "data:x\"y",
                       {{"<if>&", "1.2.3.4&x=<y>", "http://1.2.3.4/", "https://1.2.3.4/"}},
                       0, "", "t\"o'k<e>n", "Enhanced"};
  http::ResponseRecorder recorder;
  writeTrayPairingPage(recorder, false, page);
  const auto& html = recorder.body();
  EXPECT_TRUE(contains(html, "<title>&lt;T&amp;&#39;&#34;&gt; · Tavrin Bridge</title>"));
  EXPECT_TRUE(contains(html, "<h1>&lt;T&amp;&#39;&#34;&gt;</h1>"));
  EXPECT_TRUE(contains(html, "<p>&lt;m&gt;</p>"));
  EXPECT_TRUE(contains(html, "<img src=\"data:x&#34;y\""));
  // The same address appears in two forms: query-escaped inside the link, where "&" is %26, and
  // HTML-escaped in the visible text, where it is &amp;.
  EXPECT_TRUE(contains(html, "<a class=\"selected\" href=\"/mobile-pairing?network=0&amp;network-address="
                             "1.2.3.4%26x%3D%3Cy%3E\">&lt;if&gt;&amp; · 1.2.3.4&amp;x=&lt;y&gt;</a>"));
  EXPECT_TRUE(contains(html, "href=\"/mobile-pairing?edition=Standard&amp;network-address=1.2.3.4%26x%3D%3Cy%3E\""));
  EXPECT_TRUE(contains(html, "value=\"t&#34;o&#39;k&lt;e&gt;n\""));
  // A time that cannot be read is replaced by the general notice and not shown as given.
  EXPECT_TRUE(contains(html, "<span>短时间内有效</span>"));
}

// Sets or clears the C library's time zone.
void setTimeZone(const char* value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so null clears it here as unsetenv does below.
  _putenv_s("TZ", value ? value : "");
  _tzset();
#else
  if (value) {
    setenv("TZ", value, 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the changed variable before the next conversion.
  tzset();
#endif
}

TEST(FormatPairingExpiry, ShowsTheLocalClockOrAShortNotice) {
  const char* saved = std::getenv("TZ");
  // Copied before the variable changes, since the pointer from getenv may not outlive that. Later
  // the pointer serves only to tell "was unset" from "was empty".
  std::string previous = saved ? saved : "";
  setTimeZone("CST-8");  // eight hours east of UTC, no daylight saving
  // Times are converted to UTC+8 and fractions are dropped: 20:05:09Z becomes 28:05:09, so
  // 04:05:09 on the next day, and 08:05 at -01:30 is 09:35Z, so 17:35. The rejected rows include a
  // missing zone, a space in place of "T", 30 February, hour 24, text behind the zone and a point
  // without digits.
  const std::pair<std::string, std::string> cases[] = {
      {"2027-01-15T08:05:00Z", "有效至本机时间 16:05:00"},
      {"2027-01-15T20:05:09Z", "有效至本机时间 04:05:09"},
      {"2027-01-15T08:05:00.75Z", "有效至本机时间 16:05:00"},
      {"2027-01-15T08:05:00+08:00", "有效至本机时间 08:05:00"},
      {"2027-01-15T08:05:00-01:30", "有效至本机时间 17:35:00"},
      {"", "短时间内有效"},
      {"2027-01-15 08:05:00Z", "短时间内有效"},
      {"2027-01-15T08:05:00", "短时间内有效"},
      {"2027-02-30T08:05:00Z", "短时间内有效"},
      {"2027-01-15T24:05:00Z", "短时间内有效"},
      {"2027-01-15T08:05:00Zjunk", "短时间内有效"},
      {"2027-01-15T08:05:00.Z", "短时间内有效"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(formatPairingExpiry(text), shown) << text;
  }
  // Puts the zone back, because it belongs to the whole process and later tests would see the
  // change.
  setTimeZone(saved ? previous.c_str() : nullptr);
}

}  // namespace
}  // namespace tavrin::tray
