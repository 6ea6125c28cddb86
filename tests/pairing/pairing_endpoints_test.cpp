#include "pairing/pairing_endpoints.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "manager_fixture.h"

namespace tavrin::pairing::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kWebOrigin = "https://web.example";

class PairingEndpointsTest : public ManagerFixture {
 protected:
  PairingEndpointsTest() : policy_(kWebOrigin, manager_), endpoints_(manager_, policy_, [this] { return now_; }) {
    endpoints_.setListenerHandler(handler_);
  }

  http::ResponseRecorder startRequest(http::Request request, bool rotate = false) {
    http::ResponseRecorder response;
    endpoints_.serveMobilePairingStart(response, request, rotate);
    return response;
  }
  http::ResponseRecorder post(std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                              bool rotate = false) {
    http::Headers fields;
    for (const auto& [name, value] : headers) fields.add(name, value);
    return startRequest(http::makeRequest("POST", "/api/v1/mobile/pairing/start", fields, std::move(body)), rotate);
  }
  std::string tokenOf(const http::ResponseRecorder& response) {
    auto at = response.body().find("\"pairing_token\":\"");
    return at == std::string::npos ? "" : response.body().substr(at + 17, 43);
  }
  std::string codeOf(const http::ResponseRecorder& response) {
    auto at = response.body().find("\"pairing_code\":\"");
    return at == std::string::npos ? "" : response.body().substr(at + 16, 9);
  }

  // A request from a phone through the pairing listener at 192.168.1.20.
  http::Request phoneRequest(std::string method, std::string body, std::string origin, bool tls = false) {
    int listenerPort = tls ? manager_.tlsPort() : manager_.port();
    http::Headers headers;
    if (!origin.empty()) headers.set("Origin", origin);
    std::string host = "192.168.1.20:" + std::to_string(listenerPort);
    headers.set("Host", host);
    auto request = http::makeRequest(std::move(method), "/api/v1/mobile/pairing/complete", headers, std::move(body));
    request.host = host;
    request.localAddress = host;
    request.peerAddress = "192.168.1.30:50123";
    request.tls = tls;
    return request;
  }
  http::ResponseRecorder complete(http::Request request) {
    http::ResponseRecorder response;
    endpoints_.serveMobilePairingComplete(response, request);
    return response;
  }
  std::string pageOrigin(bool tls = false) {
    return std::string(tls ? "https" : "http") + "://192.168.1.20:" +
           std::to_string(tls ? manager_.tlsPort() : manager_.port());
  }
  static std::string codeBody(const std::string& code) {
    return R"({"schema_version":1,"pairing_code":")" + code + R"("})";
  }
  static std::string tokenBody(const std::string& token) {
    return R"({"schema_version":1,"pairing_token":")" + token + R"("})";
  }

  core::SystemTime now_ = kStart;
  gateway::OriginPolicy policy_;
  PairingEndpoints endpoints_;
};

void expectErrorReply(const http::ResponseRecorder& response, int status, const std::string& message) {
  EXPECT_EQ(response.status(), status);
  EXPECT_EQ(response.body(), message + "\n");
  EXPECT_EQ(response.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PairingEndpointsTest, StartWithoutBodyGivesAnEnhancedDescriptor) {
  auto response = post("", {{"Origin", kWebOrigin}});
  ASSERT_EQ(response.status(), 201) << response.body();
  EXPECT_EQ(response.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Origin"), kWebOrigin);
  EXPECT_EQ(response.headers().get("Vary"), "Origin");
  EXPECT_EQ(response.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(response.headers().get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_TRUE(response.body().starts_with(R"({"schema_version":1,"mobile_pairing_protocol":7,"edition":"Enhanced",)"));
  EXPECT_TRUE(response.body().ends_with("}]}\n"));
}

TEST_F(PairingEndpointsTest, StartNamesTheEditionAndReusesTheWaitingSession) {
  const std::string body = R"({"schema_version":1,"edition":"Standard"})";
  auto first = post(body);  // no Origin from a loopback peer is admitted
  auto second = post(body);
  ASSERT_EQ(first.status(), 201);
  ASSERT_EQ(second.status(), 201);
  EXPECT_NE(first.body().find(R"("edition":"Standard")"), std::string::npos);
  EXPECT_EQ(tokenOf(first), tokenOf(second));
  EXPECT_EQ(codeOf(first), codeOf(second));
  EXPECT_FALSE(first.headers().has("Access-Control-Allow-Origin"));
}

TEST_F(PairingEndpointsTest, StartBodyRules) {
  const std::string valid = R"({"schema_version":1,"edition":"Standard"})";
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {valid, 201},
      {valid + "trailing bytes are not read", 201},
      {valid + std::string(3000, 'x'), 201},  // the value ends within the limit
      {R"({"edition":"Standard","schema_version":1})", 201},
      {R"({"schema_version":1,"edition":"Standard","extra":true})", 400},
      {R"({"schema_version":2,"edition":"Standard"})", 400},
      {R"({"schema_version":1,"edition":"standard"})", 400},
      {R"({"schema_version":"1","edition":"Standard"})", 400},
      {R"({"schema_version":1.0,"edition":"Standard"})", 400},
      {R"({"schema_version":1})", 400},
      {R"({"edition":"Standard"})", 400},
      {R"({"schema_version":1,"edition":7})", 400},
      {R"([1])", 400},
      {R"({"schema_version":1,"edition":"Standard")", 400},
      {std::string(2040, ' ') + valid, 400},  // the value does not end within 2048 bytes
      {std::string(2048 - valid.size(), ' ') + valid, 201},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    auto response = post(c.body);
    EXPECT_EQ(response.status(), c.status) << c.body.substr(0, 80);
    if (c.status == 400) {
      EXPECT_EQ(response.body(), "invalid pairing edition\n");
    }
  }
}

TEST_F(PairingEndpointsTest, StartBodyPresenceFollowsTheDeclaredLength) {
  auto chunked = http::makeRequest("POST", "/api/v1/mobile/pairing/start", {}, R"({"schema_version":1,"edition":"Standard"})");
  chunked.contentLength.reset();
  chunked.headers.set("Transfer-Encoding", "chunked");
  auto response = startRequest(std::move(chunked));
  ASSERT_EQ(response.status(), 201);
  EXPECT_NE(response.body().find(R"("edition":"Standard")"), std::string::npos);

  auto emptyChunked = http::makeRequest("POST", "/api/v1/mobile/pairing/start");
  emptyChunked.contentLength.reset();
  emptyChunked.headers.set("Transfer-Encoding", "chunked");
  expectErrorReply(startRequest(std::move(emptyChunked)), 400, "invalid pairing edition");

  auto noLength = http::makeRequest("POST", "/api/v1/mobile/pairing/start");
  noLength.contentLength.reset();
  EXPECT_NE(startRequest(std::move(noLength)).body().find(R"("edition":"Enhanced")"), std::string::npos);
}

TEST_F(PairingEndpointsTest, StartRefusesForeignOriginsAndMethods) {
  expectErrorReply(post("", {{"Origin", "https://evil.example"}}), 403, "origin forbidden");
  expectErrorReply(post("", {{"Origin", std::string(kWebOrigin) + "/"}}), 403, "origin forbidden");

  auto get = startRequest(http::makeRequest("GET", "/api/v1/mobile/pairing/start"));
  expectErrorReply(get, 405, "method not allowed");
  EXPECT_EQ(get.headers().get("Allow"), "POST, OPTIONS");
  EXPECT_FALSE(manager_.active(now_));
}

TEST_F(PairingEndpointsTest, StartPreflight) {
  http::Headers headers;
  headers.set("Origin", kWebOrigin);
  headers.set("Access-Control-Request-Private-Network", "TRUE");
  auto response = startRequest(http::makeRequest("OPTIONS", "/api/v1/mobile/pairing/start", headers));
  EXPECT_EQ(response.status(), 204);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Origin"), kWebOrigin);

  headers.set("Origin", "https://evil.example");
  auto refused = startRequest(http::makeRequest("OPTIONS", "/api/v1/mobile/pairing/start", headers));
  expectErrorReply(refused, 403, "origin forbidden");
  EXPECT_FALSE(refused.headers().has("Access-Control-Allow-Methods"));
}

TEST_F(PairingEndpointsTest, StartFromALANPeerNeedsLoopbackWhateverTheMethod) {
  for (std::string method : {"POST", "OPTIONS", "GET", "DELETE"}) {
    auto request = http::makeRequest(method, "/api/v1/mobile/pairing/start");
    request.peerAddress = "192.168.1.30:40000";
    auto response = startRequest(std::move(request));
    expectErrorReply(response, 403, "loopback required");
    EXPECT_EQ(response.headers().get("Cache-Control"), "no-store") << method;
  }
}

TEST_F(PairingEndpointsTest, RotateAlwaysMakesANewSession) {
  auto first = post("", {}, /*rotate=*/true);
  ASSERT_EQ(first.status(), 201);
  ASSERT_EQ(manager_.claim(tokenOf(first), now_).outcome, PairingOutcome::completed);
  auto second = post("", {}, /*rotate=*/true);
  ASSERT_EQ(second.status(), 201);
  EXPECT_NE(tokenOf(first), tokenOf(second));
  EXPECT_FALSE(manager_.authorize(tokenOf(first), now_));
}

TEST_F(PairingEndpointsTest, StartFailuresAnswer503WithoutTheCause) {
  setNetworks({});
  expectErrorReply(post(""), 503, "mobile pairing unavailable");

  setNetworks({{"eth0", "192.168.1.20"}});
  gateway::OriginPolicy policy(kWebOrigin, manager_);
  PairingEndpoints unwired(manager_, policy);
  http::ResponseRecorder response;
  auto request = http::makeRequest("POST", "/api/v1/mobile/pairing/start");
  unwired.serveMobilePairingStart(response, request, false);
  expectErrorReply(response, 503, "mobile pairing unavailable");
}

TEST_F(PairingEndpointsTest, CompleteWithTheCodeFromTheListenersOwnPage) {
  auto started = post(R"({"schema_version":1,"edition":"Standard"})");
  ASSERT_EQ(started.status(), 201);
  std::string code = codeOf(started);
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  auto response = complete(phoneRequest("POST", codeBody(code), pageOrigin()));
  ASSERT_EQ(response.status(), 200) << response.body();
  EXPECT_EQ(response.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Origin"), pageOrigin());
  EXPECT_EQ(response.headers().get("Vary"), "Origin");
  EXPECT_EQ(response.body(), R"({"schema_version":1,"edition":"Standard","bridge_pairing_id":")" +
                                 manager_.current(now_)->descriptor.bridgePairingID + R"(","pairing_token":")" +
                                 tokenOf(started) + R"(","expires_at":")" +
                                 core::formatRFC3339(kStart + seconds(28800)) + "\"}\n");
}

TEST_F(PairingEndpointsTest, CodeCompletionFromAnotherPageIsRefused) {
  auto started = post("");
  ASSERT_EQ(started.status(), 201);
  const std::string body = codeBody(codeOf(started));
  struct Case {
    std::string origin;
    bool tls;
  } cases[] = {
      {"", false},
      {"http://192.168.1.20:" + std::to_string(manager_.tlsPort()), true},  // http with the TLS port
      {"https://192.168.1.20:" + std::to_string(manager_.port()), false},
      {"http://192.168.1.21:" + std::to_string(manager_.port()), false},   // differs from Host
      {kWebOrigin, false},
      {pageOrigin() + "/", false},
  };
  for (const auto& c : cases) {
    auto response = complete(phoneRequest("POST", body, c.origin, c.tls));
    expectErrorReply(response, 403, "origin forbidden");
    EXPECT_FALSE(response.headers().has("Access-Control-Allow-Origin")) << c.origin;
  }
  // Over TLS with the TLS page's own Origin it works.
  EXPECT_EQ(complete(phoneRequest("POST", body, pageOrigin(true), true)).status(), 200);
}

TEST_F(PairingEndpointsTest, CompleteWithTheTokenNeedsNoOrigin) {
  auto started = post("");
  ASSERT_EQ(started.status(), 201);
  expectErrorReply(complete(phoneRequest("POST", tokenBody("wrong"), "")), 403, "invalid pairing claim");
  auto response = complete(phoneRequest("POST", tokenBody(tokenOf(started)), "https://elsewhere.example"));
  ASSERT_EQ(response.status(), 200);
  EXPECT_FALSE(response.headers().has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(manager_.authorize(tokenOf(started), now_));
}

TEST_F(PairingEndpointsTest, CompleteBodyRules) {
  ASSERT_EQ(post("").status(), 201);
  for (std::string body : {std::string(R"({"schema_version":1,"pairing_code":"ABCD-EFGH","pairing_token":"t"})"),
                           std::string(R"({"schema_version":1})"), std::string(R"({"schema_version":1,"pairing_code":""})"),
                           std::string(R"({"schema_version":2,"pairing_token":"t"})"),
                           std::string(R"({"schema_version":1,"pairing_token":"t","extra":1})"),
                           std::string(R"({"schema_version":1,"pairing_token":5})"), std::string(""),
                           std::string("{")}) {
    expectErrorReply(complete(phoneRequest("POST", body, pageOrigin())), 400, "invalid pairing request");
  }
}

TEST_F(PairingEndpointsTest, CompleteOutcomes) {
  auto started = post("");
  ASSERT_EQ(started.status(), 201);
  for (int i = 0; i < 8; ++i) {
    expectErrorReply(complete(phoneRequest("POST", codeBody("AAAA-AAAA"), pageOrigin())), 403, "invalid pairing code");
  }
  auto limited = complete(phoneRequest("POST", codeBody(codeOf(started)), pageOrigin()));
  expectErrorReply(limited, 429, "too many pairing attempts");
  EXPECT_EQ(limited.headers().get("Retry-After"), "60");

  // Another phone is not limited; the code works once.
  auto other = phoneRequest("POST", codeBody(codeOf(started)), pageOrigin());
  other.peerAddress = "192.168.1.31:50000";
  EXPECT_EQ(complete(std::move(other)).status(), 200);
  other = phoneRequest("POST", codeBody(codeOf(started)), pageOrigin());
  other.peerAddress = "192.168.1.31:50001";
  expectErrorReply(complete(std::move(other)), 410, "pairing code already used");

  now_ = kStart + seconds(300);
  expectErrorReply(complete(phoneRequest("POST", codeBody(codeOf(started)), pageOrigin())), 401,
                   "mobile pairing unavailable");
}

TEST_F(PairingEndpointsTest, CompletePreflightAndMethods) {
  ASSERT_EQ(post("").status(), 201);
  auto preflight = phoneRequest("OPTIONS", "", pageOrigin());
  preflight.headers.set("Access-Control-Request-Private-Network", "true");
  auto response = complete(std::move(preflight));
  EXPECT_EQ(response.status(), 204);
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(response.headers().get("Access-Control-Allow-Origin"), pageOrigin());
  EXPECT_FALSE(response.headers().has("Access-Control-Allow-Private-Network"));

  expectErrorReply(complete(phoneRequest("OPTIONS", "", "http://192.168.1.99:1")), 403, "origin forbidden");
  auto get = complete(phoneRequest("GET", "", pageOrigin()));
  expectErrorReply(get, 405, "method not allowed");
  EXPECT_EQ(get.headers().get("Allow"), "POST, OPTIONS");
}

}  // namespace
}  // namespace tavrin::pairing::testing
