// The whole program against hostile clients on each of its listeners: loopback, and the plain and
// TLS pairing listeners as a LAN host without a token reaches them. Trailers past the parser's
// limits, chunk-size lines and trailers that never end, a browser that sends only after its
// permission prompt, and a phone that must read its refusal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "faults/bridge_fixture.h"
#include "faults/namespaces.h"

namespace tavrin::faults {
namespace {

constexpr const char* kLANAddress = "192.168.77.2";
constexpr std::size_t kMiB = 1024 * 1024;

struct Endpoint {
  std::string name;
  std::string ip;
  int port = 0;
  bool tls = false;
  std::string hostField() const { return ip + ":" + std::to_string(port); }
};

// A client socket, plain or TLS (the pairing certificate is not checked here), that sends what it
// is told and reports when the Bridge stops taking it.
class RawClient {
 public:
  explicit RawClient(const Endpoint& endpoint) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(endpoint.port));
    ::inet_pton(AF_INET, endpoint.ip.c_str(), &address.sin_addr);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close();
      return;
    }
    if (!endpoint.tls) return;
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes without MSG_NOSIGNAL; a refused flood must not end the test
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) close();
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      long sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return fd_ >= 0;
  }
  // What the Bridge sends until it closes the connection (or 10 s pass).
  std::string readToEnd() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      long got = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return reply;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  void close() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    context_ = nullptr;
    fd_ = -1;
  }
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A LAN interface in the test's own network namespace, for the pairing listeners to bind.
bool lanInterfaceReady() {
  static const bool ready = std::system("ip link add lan0 type veth peer name lan1 && ip addr add 192.168.77.2/24 dev lan0 "
                                        "&& ip link set lan0 up && ip link set lan1 up") == 0;
  return ready;
}

// The real Bridge with a pairing started, and its three listeners.
class PairedBridge {
 public:
  PairedBridge() : bridge_(home_.start("tavrin-bridge")), port_(readyPort(*bridge_)) {
    if (port_ == 0) return;
    std::string started = exchange(port_, "POST", "/api/v1/mobile/pairing/start", R"({"schema_version":1,"edition":"Standard"})");
    if (statusOf(started) != 201) return;
    auto networks = boost::json::parse(bodyOf(started)).at("networks").as_array();
    auto lan = std::find_if(networks.begin(), networks.end(),
                            [](const boost::json::value& network) { return network.at("address") == kLANAddress; });
    if (lan == networks.end()) return;
    auto endpointPort = [&](const char* key) {
      std::string url(lan->at(key).as_string());
      return std::stoi(url.substr(url.rfind(':') + 1));
    };
    endpoints_ = {{"loopback", "127.0.0.1", port_, false},
                  {"pairing", kLANAddress, endpointPort("endpoint"), false},
                  {"pairing TLS", kLANAddress, endpointPort("tls_endpoint"), true}};
  }
  bool ready() const { return endpoints_.size() == 3; }
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  int loopbackPort() const { return port_; }
  bool alive() const { return ::kill(bridge_->pid(), 0) == 0 && statusOf(exchange(port_, "GET", "/healthz")) == 200; }
  pid_t pid() const { return bridge_->pid(); }
  std::string log() const { return bridge_->output(); }

 private:
  BridgeHome home_;
  std::unique_ptr<testing::ChildProcess> bridge_;
  int port_ = 0;
  std::vector<Endpoint> endpoints_;
};

#define TAVRIN_NEEDS_PAIRED_BRIDGE(bridge)                                                            \
  if (!privateNetworkReady() || !lanInterfaceReady()) GTEST_SKIP() << "needs a private network (root)"; \
  PairedBridge bridge;                                                                                \
  ASSERT_TRUE(bridge.ready()) << bridge.log()

std::string chunkedPut(const Endpoint& endpoint) {
  return "PUT /api/v1/presentation/weapon-selection HTTP/1.1\r\nHost: " + endpoint.hostField() + "\r\nOrigin: " + appOrigin +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

TEST(HostileClient, TrailerFieldsPastTheParserLimitAreRefusedAndTheProcessLives) {
  TAVRIN_NEEDS_PAIRED_BRIDGE(bridge);
  for (const auto& endpoint : bridge.endpoints()) {
    for (std::size_t size : {65534, 65535, 70000}) {
      SCOPED_TRACE(endpoint.name + ", a trailer field of " + std::to_string(size) + " bytes");
      RawClient client(endpoint);
      ASSERT_TRUE(client.connected());
      client.send(chunkedPut(endpoint) + "2\r\n{}\r\n0\r\nX-Long: " + std::string(size, 't') + "\r\n\r\n");
      int status = statusOf(client.readToEnd());
      // Without a token the pairing gate answers first; the trailers then end the connection.
      EXPECT_EQ(status, endpoint.name == "loopback" ? 431 : 401);
      ASSERT_TRUE(bridge.alive());
    }
  }
}

// Sends `head`, then `filler` until the Bridge stops taking it, 64 MiB have gone or 10 s passed.
// Returns the bytes it took.
std::size_t floodUntilCut(const Endpoint& endpoint, const std::string& head, const std::string& filler) {
  RawClient client(endpoint);
  if (!client.send(head)) return 0;
  std::size_t sent = head.size();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (sent < 64 * kMiB && std::chrono::steady_clock::now() < until && client.send(filler)) sent += filler.size();
  return sent;
}

TEST(HostileClient, EndlessChunkLinesAndTrailersAreCutAndCostNoMemory) {
  TAVRIN_NEEDS_PAIRED_BRIDGE(bridge);
  std::string fields;
  for (int i = 0; i < 2048; ++i) fields += "X-T: a\r\n";
  struct Flood {
    const char* name;
    std::string start;
    std::string filler;
  };
  for (const auto& endpoint : bridge.endpoints()) {
    for (const auto& flood : {Flood{"endless chunk-size line", "1;x=", std::string(16384, 'a')},
                              Flood{"endless trailers", "2\r\n{}\r\n0\r\n", fields}}) {
      SCOPED_TRACE(endpoint.name + ", " + flood.name);
      auto started = std::chrono::steady_clock::now();
      auto sent = std::async(std::launch::async, floodUntilCut, endpoint, chunkedPut(endpoint) + flood.start, flood.filler);
      EXPECT_TRUE(bridge.alive()) << "another connection is served meanwhile";
      EXPECT_LT(sent.get(), 64 * kMiB);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
  }
  ASSERT_TRUE(bridge.alive());
  if (!sanitized) {
    EXPECT_LT(statusKiB(bridge.pid(), "VmHWM:"), 64 * 1024) << "peak resident memory, KiB";
  }
}

// A browser opens its connection (and finishes TLS) at once, and sends its request only after the
// player has answered its permission prompt.
TEST(HostileClient, RequestAfterAPermissionPromptIsAnswered) {
  TAVRIN_NEEDS_PAIRED_BRIDGE(bridge);
  std::vector<std::future<int>> answers;
  for (const auto& endpoint : bridge.endpoints()) {
    answers.push_back(std::async(std::launch::async, [endpoint] {
      RawClient client(endpoint);
      std::this_thread::sleep_for(6s);
      client.send("GET /healthz HTTP/1.1\r\nHost: " + endpoint.hostField() + "\r\nConnection: close\r\n\r\n");
      return statusOf(client.readToEnd());
    }));
  }
  EXPECT_EQ(answers[0].get(), 200) << "loopback";
  EXPECT_EQ(answers[1].get(), 401) << "pairing, without a token: answered, not dropped";
  EXPECT_EQ(answers[2].get(), 401) << "pairing TLS, without a token: answered, not dropped";
}

// The phone's page calls from the web app's origin; it must be able to read that its pairing has
// gone, and its preflights are answered whatever the pairing's state.
TEST(HostileClient, PhoneReadsItsRefusal) {
  TAVRIN_NEEDS_PAIRED_BRIDGE(bridge);
  const auto& lan = bridge.endpoints()[1];
  RawClient refused(lan);
  refused.send("GET /api/v1/presentation/timer HTTP/1.1\r\nHost: " + lan.hostField() + "\r\nOrigin: " + appOrigin +
               "\r\nX-Tavrin-Mobile-Pairing: stale\r\nConnection: close\r\n\r\n");
  std::string reply = refused.readToEnd();
  EXPECT_EQ(statusOf(reply), 401);
  EXPECT_NE(reply.find(std::string("\r\nAccess-Control-Allow-Origin: ") + appOrigin + "\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << reply;

  RawClient preflight(lan);
  preflight.send("OPTIONS /api/v1/presentation/timer HTTP/1.1\r\nHost: " + lan.hostField() + "\r\nOrigin: " + appOrigin +
                 "\r\nAccess-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-tavrin-mobile-pairing\r\n"
                 "Connection: close\r\n\r\n");
  reply = preflight.readToEnd();
  EXPECT_EQ(statusOf(reply), 204) << reply;
  EXPECT_NE(reply.find(std::string("\r\nAccess-Control-Allow-Origin: ") + appOrigin + "\r\n"), std::string::npos) << reply;
}

}  // namespace
}  // namespace tavrin::faults
