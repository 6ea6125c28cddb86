// The whole program against hostile and broken networks: a program on the game's port whose
// replies never end, a name server that never answers, and an IPv6 route that drops connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "extui-sim/simulator.h"
#include "faults/bridge_fixture.h"
#include "faults/fault_data.h"
#include "faults/namespaces.h"
#include "support/dropping_listener.h"
#include "http/listener.h"
#include "http/server.h"

namespace tavrin::faults {
namespace {

// The game interface on 127.0.0.1:8111 in front of a simulator: it passes each request on (the
// simulator closing after its reply, as the game does), or, while hostile, answers "/state" with
// a reply whose chunk-size line or trailer fields never end.
class HostileGameFront {
 public:
  enum class Reply { passOn, endlessChunkLine, endlessTrailers };

  explicit HostileGameFront(int simulatorPort) : simulatorPort_(simulatorPort) {
    auto listener = http::listenTCP("127.0.0.1", "8111");
    if (!listener) throw std::runtime_error(listener.error().message());
    listenFd_ = listener->release();
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~HostileGameFront() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& connection : connections_) connection.thread.join();
    ::close(listenFd_);
  }
  void set(Reply reply) { reply_ = reply; }

 private:
  // A thread per connection; those that ended are joined as new ones come.
  struct Served {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void acceptAll() {
    for (;;) {
      int peer = ::accept(listenFd_, nullptr, nullptr);
      if (peer < 0) return;
      std::erase_if(connections_, [](Served& connection) {
        if (!*connection.ended) return false;
        connection.thread.join();
        return true;
      });
      auto ended = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back({std::thread([this, peer, ended] {
                                serve(peer);
                                ::close(peer);
                                *ended = true;
                              }),
                              ended});
    }
  }

  void serve(int peer) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    Reply reply = reply_;
    if (reply == Reply::passOn || !head.starts_with("GET /state ")) return passOn(peer, head);
    const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    bool line = reply == Reply::endlessChunkLine;
    sendEndlessly(peer, chunked + (line ? "1;x=" : "1\r\n{\r\n0\r\n"), line ? std::string(65536, 'a') : repeated("X-T: a\r\n", 8192));
  }

  static std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  }

  static void sendEndlessly(int peer, const std::string& head, const std::string& filler) {
    if (::send(peer, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    while (::send(peer, filler.data(), filler.size(), MSG_NOSIGNAL) >= 0) {
    }
  }

  void passOn(int peer, std::string head) {
    head.insert(head.find("\r\n\r\n"), "\r\nConnection: close");
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(simulatorPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(upstream, head.data(), head.size(), MSG_NOSIGNAL) >= 0) {
      char buffer[16384];
      for (ssize_t n; (n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0;) {
        if (::send(peer, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
      }
    }
    ::close(upstream);
  }

  int simulatorPort_;
  int listenFd_ = -1;
  std::atomic<Reply> reply_{Reply::passOn};
  std::vector<Served> connections_;  // the acceptor's own; joined after it ends
  std::thread acceptor_;
};

TEST(HostileGameInterface, EndlessRepliesCostNoMemoryAndEveryReadStillEnds) {
  if (!privateNetworkReady()) GTEST_SKIP() << "needs a private network namespace (root) for port 8111";
  extuisim::Simulator game(extuisim::Mode::valid);
  http::Server gameServer(game, http::ServerLimits{});
  auto listener = http::listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(listener) << listener.error().message();
  int simulatorPort = listener->port();
  ASSERT_TRUE(gameServer.serve(std::move(*listener)));
  HostileGameFront front(simulatorPort);

  BridgeHome home;
  auto bridge = home.start(bridgeProgram);
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  ASSERT_EQ(statusOf(exchange(port, "GET", "/api/v1/8111/state")), 200) << bridge->output();

  using Reply = HostileGameFront::Reply;
  for (Reply hostile : {Reply::endlessChunkLine, Reply::endlessTrailers}) {
    SCOPED_TRACE(hostile == Reply::endlessChunkLine ? "endless chunk-size line" : "endless trailer fields");
    front.set(hostile);
    std::atomic<int> answered502{0}, otherwise{0};
    std::vector<std::thread> readers;
    auto until = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          // A read tries twice within its 1.25 s each, with a discovery between; the bound is loose.
          (statusOf(exchange(port, "GET", "/api/v1/8111/state")) == 502 ? answered502 : otherwise)++;
        }
      });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_GT(answered502.load(), 0);
    EXPECT_EQ(otherwise.load(), 0);
    front.set(Reply::passOn);
    EXPECT_EQ(statusOf(exchange(port, "GET", "/api/v1/8111/state")), 200);
  }
  long peak = statusKiB(bridge->pid(), "VmHWM:");
  ASSERT_GT(peak, 0);
  if (!sanitized) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB";
  }
}

// Replaces a file of /etc for this process and its children (the mount namespace is private).
class EtcFile {
 public:
  EtcFile(const std::string& target, const std::string& content) : target_(target), copy_(home_.path() + "/etc-file") {
    std::ofstream(copy_) << content;
    mounted_ = ::mount(copy_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~EtcFile() {
    if (mounted_) ::umount(target_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  BridgeHome home_;  // a temporary folder for the copy
  std::string target_;
  std::string copy_;
  bool mounted_ = false;
};

// A name server on 127.0.0.1:53 that takes every question and answers none.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentNameServer() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::vector<std::string> siteByName(const terrain::testing::FakeUpdateServer& site, const std::string& name) {
  auto environment = siteEnvironment(site);
  environment[0] = "TAVRIN_TEST_MANIFEST_URL=http://" + name + ":" + std::to_string(site.port()) +
                   "/downloads/terrain/terrain_manifest.json";
  return environment;
}

// The terrain host's lookup never answers: the Bridge still stops at once when told to. The host
// is "localhost", the one name that the store takes over plain HTTP, here without a hosts entry.
TEST(BrokenNetwork, StalledNameServerDoesNotHoldShutdown) {
  if (!privateNetworkReady() || !privateMountsReady()) GTEST_SKIP() << "needs private namespaces (root)";
  SilentNameServer names;
  ASSERT_TRUE(names.bound());
  EtcFile resolver("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  EtcFile hosts("/etc/hosts", "");
  ASSERT_TRUE(resolver.mounted() && hosts.mounted());
  terrain::testing::FakeUpdateServer site;
  site.setPack(terrain::testing::buildPack({{"alpha", {{"alpha.bth", bytesOf(1000, 1)}}}}));

  BridgeHome home;
  auto bridge = home.start(bridgeUnderTest, siteByName(site, "localhost"));
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  std::this_thread::sleep_for(500ms);  // the pass has started its lookup
  auto status = cacheStatus(port);
  ASSERT_FALSE(passEnded(status)) << status;  // the lookup holds it
  auto before = std::chrono::steady_clock::now();
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitForExit(15s), 0) << bridge->output();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// The terrain host's name has an IPv6 address that drops connections and an IPv4 one that
// serves: downloads go on over IPv4 without waiting for the kernel to give up on IPv6. The
// name is "localhost", the one that the store takes over plain HTTP.
TEST(BrokenNetwork, DroppingIPv6AddressFallsBackToIPv4) {
  if (!privateNetworkReady() || !privateMountsReady()) GTEST_SKIP() << "needs private namespaces (root)";
  terrain::testing::FakeUpdateServer site;
  site.setPack(terrain::testing::buildPack({{"alpha", {{"alpha.bth", bytesOf(1000, 1)}}}}));
  tavrin::testing::DroppingListener dropping(site.port());
  ASSERT_TRUE(dropping.listening());
  EtcFile hosts("/etc/hosts", "::1 localhost\n127.0.0.1 localhost\n");
  ASSERT_TRUE(hosts.mounted());

  BridgeHome home;
  auto bridge = home.start(bridgeUnderTest, siteByName(site, "localhost"));
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  auto checked = statusWhen(port, passEnded);
  ASSERT_TRUE(passEnded(checked)) << checked << bridge->output();
  ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":["alpha"]})")), 202);
  auto status = statusWhen(port, [](const auto& s) { return mapState(s, "alpha") == "cached"; }, 20s);
  EXPECT_EQ(mapState(status, "alpha"), "cached") << status;
}

}  // namespace
}  // namespace tavrin::faults
