// Pairing over real LAN listeners: a network namespace with a private address stands in for
// the player's LAN, and raw sockets to that address stand in for the phone.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/json.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "gateway/relay.h"
#include "http/server.h"
#include "network_namespace.h"
#include "pairing/pairing_endpoints.h"
#include "pairing_test_support.h"
#include "presentation/presentation_handlers.h"

namespace tavrin::pairing::testing {
namespace {

// The origin that OriginPolicy is built with, so a desktop request that carries it passes the
// origin check. Requests without any Origin header are accepted on loopback too, which is how most
// tests start a pairing.
constexpr const char* kWebOrigin = "https://web.example";
// Must stay equal to the address the tests hand to vethWithAddress, where it is spelled out again
// with its prefix length, and to the one inside the expected URLs and origins.
constexpr const char* kLANAddress = "192.168.77.2";

// The program's wiring of pairing, with the real manager, router and presentation handlers,
// and a loopback server for the desktop side.
struct Bridge {
  // Builds the members in their declaration order, not in the order of this list. The relay is
  // filled by slots(), which reads endpoints and presentation, so both have to be declared before
  // it, and the server that takes the relay has to come after it.
  Bridge()
      : manager(newMobilePairingManager()),
        policy(kWebOrigin, *manager),
        endpoints(*manager, policy),
        presentationState("test-epoch"),
        presentation(policy, presentationState),
        relay(policy, slots()),
        loopbackServer(relay, http::ServerLimits{}) {
    // The relay needs the endpoints' slots to be built, and the endpoints need the relay to serve
    // what arrives on the pairing listeners. This second half of the cycle can only be closed once
    // both exist, and must be closed before the first start request.
    endpoints.setListenerHandler(relay);
    // Port "0" lets the system pick a free port. The choice is read back before the listener is
    // moved into the server.
    auto listener = http::listenTCP("127.0.0.1", "0");
    EXPECT_TRUE(listener.has_value());
    loopbackPort = listener->port();
    EXPECT_TRUE(loopbackServer.serve(std::move(*listener)).has_value());
  }
  // Runs while all members are still alive. Closing the loopback server first stops desktop
  // requests from reaching a manager that is already shutting down; the relay and handlers that
  // both serve from are destroyed only afterwards.
  ~Bridge() {
    loopbackServer.close();
    manager->close();
  }
  // Called from the constructor's initializer list, when relay, loopbackServer and loopbackPort
  // are not yet built, so it may touch only endpoints and presentation.
  gateway::RelaySlots slots() {
    gateway::RelaySlots filled;
    endpoints.plugInto(filled);
    presentation.plugInto(filled);
    return filled;
  }
  Reply desktop(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return exchange("127.0.0.1", loopbackPort, method, target, headers, body);
  }

  // The order of these members matters: each one is constructed from those above it, and
  // destruction runs in reverse, so no member outlives something it refers to.
  std::unique_ptr<MobilePairingManager> manager;
  gateway::OriginPolicy policy;
  PairingEndpoints endpoints;
  presentation::PresentationState presentationState;
  presentation::PresentationHandlers presentation;
  gateway::Relay relay;
  http::Server loopbackServer;
  int loopbackPort = 0;
};

// A parse error is recorded as a test failure but does not stop the test. The caller then gets an
// empty object, as it does for valid JSON that is not an object, and text() on it yields "".
boost::json::object parseObject(const std::string& body) {
  boost::system::error_code error;
  auto value = boost::json::parse(body, error);
  EXPECT_FALSE(error) << body;
  return value.is_object() ? value.as_object() : boost::json::object{};
}

// A missing key and a value that is not a string both give "", so a caller that must tell them
// from a real value has to check for emptiness itself.
std::string text(const boost::json::object& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->value().is_string() ? std::string(found->value().as_string()) : "";
}

TLSOptions https() { return TLSOptions{true, 0, 0}; }

// Every record the process logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink is process-wide, and setSink hands back the one it replaces, which is kept for the
    // destructor. The lambda holds this, so the object must stay in place while it is installed.
    // The lock is there because server threads may log while the test reads.
    previous_ = core::Logger::process().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
      text_ += '\n';
    });
  }
  // Puts the earlier sink back before the buffer and mutex that the lambda uses are destroyed.
  ~LogCapture() { core::Logger::process().setSink(std::move(previous_)); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  core::LogSink previous_;
};

// The phone's session: the token it was given and its requests to the LAN address.
struct Phone {
  // Both ports are copied when the phone is built, so they stay valid only as long as the manager
  // keeps the same listeners, which rotation does.
  int port = 0;
  int tlsPort = 0;
  std::string token;

  // Without withToken the header is left out altogether rather than sent empty. The tls flag
  // switches port and options together, since the plain and TLS listeners are separate ports.
  Reply get(const std::string& target, bool withToken = true, bool tls = false) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (withToken) headers.emplace_back("X-Tavrin-Mobile-Pairing", token);
    return exchange(kLANAddress, tls ? tlsPort : port, "GET", target, headers, "", tls ? https() : TLSOptions{});
  }
};

// Follows one pairing from the desktop's start to the phone's reads. The phone submits the short
// code, learns the token only from the reply, and then uses that token on both the plain and the
// TLS port.
TEST(PairingLAN, PhonePairsWithTheCodeAndUsesTheAPI) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [] {
    // Declared before the bridge, so it captures from the bridge's first record on and is
    // destroyed after the bridge has shut down.
    LogCapture log;
    Bridge bridge;
    Reply started = bridge.desktop("POST", "/api/v1/mobile/pairing/start", R"({"schema_version":1,"edition":"Standard"})",
                                   {{"Origin", kWebOrigin}});
    ASSERT_EQ(started.status, 201) << started.body << started.error;
    auto descriptor = parseObject(started.body);
    // The ports are read after the start request because the pairing listeners open with it. The
    // token stays empty until the code has been exchanged for it.
    Phone phone{bridge.manager->port(), bridge.manager->tlsPort(), ""};
    const std::string port = std::to_string(phone.port);
    const std::string tlsPort = std::to_string(phone.tlsPort);
    ASSERT_TRUE(descriptor["networks"].is_array());
    const auto& networks = descriptor["networks"].as_array();
    // The namespace has one private address, so exactly one network is expected; loopback must not
    // be offered to the phone.
    ASSERT_EQ(networks.size(), 1u) << started.body;
    const auto& network = networks[0].as_object();
    EXPECT_EQ(text(network, "interface"), "lan0");
    EXPECT_EQ(text(network, "address"), kLANAddress);
    EXPECT_EQ(text(network, "endpoint"), "http://192.168.77.2:" + port + "/");
    EXPECT_EQ(text(network, "tls_endpoint"), "https://192.168.77.2:" + tlsPort + "/");

    Reply locked = phone.get("/healthz", /*withToken=*/false);
    EXPECT_EQ(locked.status, 401);
    EXPECT_EQ(locked.body, "mobile pairing unavailable\n");

    const std::string origin = "http://192.168.77.2:" + port;
    // The raw string ends with the opening quote of the code and the tail adds the closing one,
    // giving {"schema_version":1,"pairing_code":"<code>"}. The Origin is that of the page served
    // by this same listener, which is why the reply has to echo it.
    Reply completed = exchange(kLANAddress, phone.port, "POST", "/api/v1/mobile/pairing/complete",
                               {{"Origin", origin}, {"Content-Type", "application/json"}},
                               R"({"schema_version":1,"pairing_code":")" + text(descriptor, "pairing_code") + "\"}");
    ASSERT_EQ(completed.status, 200) << completed.body;
    EXPECT_EQ(completed.headers.get("Access-Control-Allow-Origin"), origin);
    phone.token = text(parseObject(completed.body), "pairing_token");
    EXPECT_EQ(phone.token, text(descriptor, "pairing_token"));

    Reply health = phone.get("/healthz");
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.headers.get("Cache-Control"), "no-store");
    // The prefix check also fixes the field order: schema_version has to be serialized first.
    for (const char* route : {"/api/v1/presentation/weapon-selection", "/api/v1/presentation/timer"}) {
      Reply read = phone.get(route);
      EXPECT_EQ(read.status, 200) << route << ": " << read.body;
      EXPECT_TRUE(read.body.starts_with("{\"schema_version\":1")) << read.body;
    }
    Reply overTLS = phone.get("/api/v1/presentation/weapon-selection", true, /*tls=*/true);
    EXPECT_EQ(overTLS.status, 200) << overTLS.error;

    Reply wrongToken = exchange(kLANAddress, phone.port, "GET", "/healthz", {{"X-Tavrin-Mobile-Pairing", "x"}});
    EXPECT_EQ(wrongToken.status, 401);

    // The log is what a player sends with a report: no secret of the pairing may reach it.
    const std::string logged = log.text();
    for (const std::string& secret : {text(descriptor, "pairing_token"), text(descriptor, "pairing_code")}) {
      // An empty secret would be found at position 0 of any log and look like a leak, so a field
      // missing from the descriptor is caught here first.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
  });
}

// Start and rotate belong to the loopback side and complete to the LAN side. Each is tried from
// the wrong side, and the pairing has to come out of it unclaimed.
TEST(PairingLAN, PhoneCannotStartOrRotateAndLoopbackCannotComplete) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [] {
    Bridge bridge;
    Reply started = bridge.desktop("POST", "/api/v1/mobile/pairing/start");
    ASSERT_EQ(started.status, 201);
    const std::string token = text(parseObject(started.body), "pairing_token");

    for (const char* path : {"/api/v1/mobile/pairing/start", "/api/v1/mobile/pairing/rotate"}) {
      for (bool tls : {false, true}) {
        int port = tls ? bridge.manager->tlsPort() : bridge.manager->port();
        // The token sent is the one just issued, so the refusal must come from where the request
        // arrived and not from a wrong token.
        Reply refused = exchange(kLANAddress, port, "POST", path, {{"X-Tavrin-Mobile-Pairing", token}}, "",
                                 tls ? https() : TLSOptions{});
        EXPECT_EQ(refused.status, 403) << path << refused.error;
        EXPECT_EQ(refused.body, "loopback required\n");
      }
    }
    Reply onLoopback = bridge.desktop("POST", "/api/v1/mobile/pairing/complete",
                                      R"({"schema_version":1,"pairing_token":")" + token + "\"}");
    EXPECT_EQ(onLoopback.status, 404);
    EXPECT_EQ(onLoopback.body, "not found\n");
    // Both halves have to be false: the token does not authorize yet, and the current pairing is
    // not claimed. The second half is evaluated only when the first is false.
    EXPECT_FALSE(bridge.manager->authorize(token, std::chrono::system_clock::now()) ||
                 bridge.manager->current(std::chrono::system_clock::now())->claimed);
  });
}

// Covers the other way to claim, with the token instead of the code, and over TLS. The request has
// no Origin header, so the reply must not carry an Access-Control-Allow-Origin.
TEST(PairingLAN, TokenClaimOverTLSThenRotationRevokesIt) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [] {
    Bridge bridge;
    Reply started = bridge.desktop("POST", "/api/v1/mobile/pairing/start");
    ASSERT_EQ(started.status, 201);
    Phone phone{bridge.manager->port(), bridge.manager->tlsPort(), text(parseObject(started.body), "pairing_token")};

    Reply claimed = exchange(kLANAddress, phone.tlsPort, "POST", "/api/v1/mobile/pairing/complete", {},
                             R"({"schema_version":1,"pairing_token":")" + phone.token + "\"}", https());
    ASSERT_EQ(claimed.status, 200) << claimed.body << claimed.error;
    EXPECT_FALSE(claimed.headers.has("Access-Control-Allow-Origin"));
    EXPECT_EQ(phone.get("/healthz", true, /*tls=*/true).status, 200);

    Reply rotated = bridge.desktop("POST", "/api/v1/mobile/pairing/rotate");
    ASSERT_EQ(rotated.status, 201);
    EXPECT_NE(text(parseObject(rotated.body), "pairing_token"), phone.token);
    // A 401 rather than a connection error shows that the listener is still up and only the old
    // token has lost its effect.
    EXPECT_EQ(phone.get("/healthz").status, 401);
    EXPECT_EQ(bridge.manager->port(), phone.port) << "rotation keeps the listeners";
  });
}

TEST(PairingLAN, HostNamesAreRefusedOnThePairingListener) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [] {
    Bridge bridge;
    Reply started = bridge.desktop("POST", "/api/v1/mobile/pairing/start");
    ASSERT_EQ(started.status, 201);
    Phone phone{bridge.manager->port(), bridge.manager->tlsPort(), text(parseObject(started.body), "pairing_token")};
    // Claims directly through the manager so that the token is already valid, which leaves the
    // Host header as the only reason for a refusal.
    ASSERT_EQ(bridge.manager->claim(phone.token, std::chrono::system_clock::now()).outcome, PairingOutcome::completed);

    const std::string port = std::to_string(phone.port);
    // A status of 200 here stands for "the host is accepted". It is not compared literally,
    // because the complete route is sent "{}" and may answer with another status; accepted hosts
    // are only checked for not getting 403.
    struct Case {
      std::string host;
      int status;
    } cases[] = {
        {"rebound.example:" + port, 403},
        {"rebound.example", 403},
        {"localhost:" + port, 403},
        {"[::1]:" + port, 403},
        {"192.168.77.2:" + port, 200},
        {"192.168.77.2", 200},
        {"10.0.0.1:80", 200},  // any IPv4 literal: the phone may reach the Bridge through NAT
    };
    for (const auto& c : cases) {
      for (const char* path : {"/healthz", "/api/v1/mobile/pairing/complete"}) {
        Reply reply = exchange(kLANAddress, phone.port, std::string(path) == "/healthz" ? "GET" : "POST", path,
                               {{"Host", c.host}, {"X-Tavrin-Mobile-Pairing", phone.token}}, "{}");
        if (c.status == 403) {
          EXPECT_EQ(reply.status, 403) << c.host << " " << path;
          EXPECT_EQ(reply.body, "host forbidden\n") << c.host << " " << path;
        } else {
          EXPECT_NE(reply.status, 403) << c.host << " " << path << ": " << reply.body;
        }
      }
    }
  });
}

// Matches by prefix, so a stray Allow-Methods or Allow-Private-Network header counts just as much
// as Allow-Origin.
bool hasAccessControlHeader(const Reply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (name.starts_with("Access-Control")) return true;
  }
  return false;
}

// Pages from the LAN, even one served by the pairing listener itself, must not drive the desktop's
// loopback API. Four origins times six requests give 24 exchanges, each refused without any
// Access-Control header.
TEST(PairingLAN, PairingOriginsAreRefusedOnTheLoopbackListener) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [] {
    Bridge bridge;
    Reply started = bridge.desktop("POST", "/api/v1/mobile/pairing/start", R"({"schema_version":1,"edition":"Standard"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string token = text(parseObject(started.body), "pairing_token");
    const std::string port = std::to_string(bridge.manager->port());
    const std::string tlsPort = std::to_string(bridge.manager->tlsPort());

    // The listener's own LAN address and another LAN host, each on both pairing ports.
    const std::string origins[] = {"http://192.168.77.2:" + port, "https://192.168.77.2:" + tlsPort,
                                   "http://192.168.77.9:" + port, "https://192.168.77.9:" + tlsPort};
    struct Request {
      const char* method;
      const char* target;
    } requests[] = {
        {"GET", "/healthz"},
        {"GET", "/api/v1/presentation/weapon-selection"},
        {"OPTIONS", "/api/v1/presentation/weapon-selection"},
        {"OPTIONS", "/api/v1/mobile/pairing/start"},
        {"POST", "/api/v1/mobile/pairing/start"},
        {"POST", "/api/v1/mobile/pairing/rotate"},
    };
    for (const auto& origin : origins) {
      for (const auto& r : requests) {
        // The preflight headers go out with every request, GET and POST included, so that one call
        // covers all the cases; they have a meaning only for OPTIONS.
        Reply reply = bridge.desktop(r.method, r.target, "",
                                     {{"Origin", origin}, {"Access-Control-Request-Method", "PUT"},
                                      {"Access-Control-Request-Private-Network", "true"}});
        EXPECT_EQ(reply.status, 403) << origin << " " << r.method << " " << r.target;
        EXPECT_EQ(reply.body, "origin forbidden\n") << origin << " " << r.method << " " << r.target;
        EXPECT_FALSE(hasAccessControlHeader(reply)) << origin << " " << r.method << " " << r.target;
      }
    }
    // A 403 alone would not prove that the POSTs had no effect. A rotation issues a new token, so
    // finding the first token still current shows that none was carried out.
    auto current = bridge.manager->current(std::chrono::system_clock::now());
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->descriptor.pairingToken, token) << "no start or rotation went through";
    EXPECT_EQ(current->descriptor.edition, "Standard");
  });
}

TEST(PairingLAN, APairingListenerAdmitsOnlyThePageItServedItself) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [] {
    Bridge bridge;
    Reply started = bridge.desktop("POST", "/api/v1/mobile/pairing/start");
    ASSERT_EQ(started.status, 201);
    Phone phone{bridge.manager->port(), bridge.manager->tlsPort(), text(parseObject(started.body), "pairing_token")};
    // With the token claimed up front, a 403 below can only come from the origin check.
    ASSERT_EQ(bridge.manager->claim(phone.token, std::chrono::system_clock::now()).outcome, PairingOutcome::completed);
    const std::string port = std::to_string(phone.port);
    const std::string tlsPort = std::to_string(phone.tlsPort);

    // An origin is admitted only if scheme, address and port all match the listener that receives
    // the request. The last case has the right scheme and address for the plain listener but the
    // TLS port, and is refused for the port alone.
    struct Case {
      bool tls;
      std::string origin;
      bool admitted;
    } cases[] = {
        {false, "http://192.168.77.2:" + port, true},
        {true, "https://192.168.77.2:" + tlsPort, true},
        {false, "http://192.168.77.9:" + port, false},    // another LAN host's page
        {true, "https://192.168.77.9:" + tlsPort, false},
        {false, "https://192.168.77.2:" + tlsPort, false},  // the other listener's page
        {true, "http://192.168.77.2:" + port, false},
        {false, "http://192.168.77.2:" + tlsPort, false},
    };
    for (const auto& c : cases) {
      for (const char* method : {"GET", "OPTIONS"}) {
        Reply reply = exchange(kLANAddress, c.tls ? phone.tlsPort : phone.port, method,
                               "/api/v1/presentation/weapon-selection",
                               {{"Origin", c.origin}, {"X-Tavrin-Mobile-Pairing", phone.token}}, "",
                               c.tls ? https() : TLSOptions{});
        const std::string where = c.origin + (c.tls ? " over TLS " : " over HTTP ") + method;
        if (c.admitted) {
          // An admitted GET returns the data with 200, while the preflight has no content and
          // answers 204. Both must echo the exact origin.
          EXPECT_EQ(reply.status, std::string(method) == "GET" ? 200 : 204) << where << reply.body << reply.error;
          EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), c.origin) << where;
        } else {
          EXPECT_EQ(reply.status, 403) << where << reply.error;
          EXPECT_EQ(reply.body, "origin forbidden\n") << where;
          EXPECT_FALSE(hasAccessControlHeader(reply)) << where;
        }
      }
    }
  });
}

// The TCP ports in LISTEN state in this network namespace.
std::vector<int> listeningPorts() {
  std::vector<int> ports;
  // IPv4 and IPv6 sockets are listed in separate tables. A table that cannot be opened adds no
  // ports.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      // Only the first four columns are needed: slot number, local address, remote address and
      // state.
      fields >> slot >> local >> remote >> state;
      // State 0A is LISTEN. The local address is written as hex address, colon, hex port, so
      // "0100007F:1F90" yields 0x1F90, which is 8080.
      if (state == "0A") ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

TEST(PairingLAN, WithoutAPrivateAddressNothingStaysOpen) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("169.254.10.2/16"), [] {
    Bridge bridge;
    Reply started = bridge.desktop("POST", "/api/v1/mobile/pairing/start");
    EXPECT_EQ(started.status, 503);
    EXPECT_EQ(started.body, "mobile pairing unavailable\n");
    EXPECT_EQ(listeningPorts(), std::vector<int>{bridge.loopbackPort});
    EXPECT_EQ(bridge.manager->port(), 0);
  });
}

TEST(PairingLAN, HTTPSPortPresentsThePairingCertificateFromTLS12On) {
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [] {
    Bridge bridge;
    // The two clock readings bracket the start request, in which the certificate is issued, so its
    // validity times can be checked against a range without knowing the exact moment.
    auto before = std::chrono::system_clock::now();
    ASSERT_EQ(bridge.desktop("POST", "/api/v1/mobile/pairing/start").status, 201);
    auto after = std::chrono::system_clock::now();
    const int tlsPort = bridge.manager->tlsPort();

    // Passing the same version twice pins the client to it, so each handshake tests one version
    // and the server cannot negotiate another.
    auto old = handshake(kLANAddress, tlsPort, TLS1_1_VERSION, TLS1_1_VERSION);
    EXPECT_FALSE(old.connected) << "a TLS 1.1 client must be refused";
    auto tls13 = handshake(kLANAddress, tlsPort, TLS1_3_VERSION, TLS1_3_VERSION);
    EXPECT_TRUE(tls13.connected);
    EXPECT_EQ(tls13.version, TLS1_3_VERSION);
    auto tls12 = handshake(kLANAddress, tlsPort, TLS1_2_VERSION, TLS1_2_VERSION);
    ASSERT_TRUE(tls12.connected);
    EXPECT_EQ(tls12.version, TLS1_2_VERSION);
    ASSERT_TRUE(tls12.peerCertificate);

    // Borrowed from tls12, which keeps ownership and must outlive the checks. The time values read
    // from the certificate below belong to it too and are not freed.
    X509* certificate = tls12.peerCertificate.get();
    expectPairingCertificate(certificate, {"127.0.0.1", kLANAddress});
    using std::chrono::seconds;
    auto unix = [](auto time) { return std::chrono::duration_cast<seconds>(time.time_since_epoch()).count(); };
    // Validity begins 60 seconds before issue and ends 32400 seconds (9 hours) after it. unix()
    // drops fractions, so one second of slack is allowed on the outer side of each range. With
    // before at 1000.2 and after at 1000.9, notBefore may be 939 or 940 and notAfter 33400 or
    // 33401.
    EXPECT_GE(unixTime(X509_get0_notBefore(certificate)), unix(before) - 60 - 1);
    EXPECT_LE(unixTime(X509_get0_notBefore(certificate)), unix(after) - 60);
    EXPECT_GE(unixTime(X509_get0_notAfter(certificate)), unix(before) + 32400);
    EXPECT_LE(unixTime(X509_get0_notAfter(certificate)), unix(after) + 32400 + 1);
    // The plain port must not answer a TLS handshake, which shows that the two listeners really
    // are separate.
    EXPECT_FALSE(handshake(kLANAddress, bridge.manager->port(), TLS1_2_VERSION, 0).connected) << "plain port";
  });
}

}  // namespace
}  // namespace tavrin::pairing::testing
