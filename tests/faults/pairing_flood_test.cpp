// The whole program under a flood of connections to its pairing listeners, as any host on the
// player's LAN can send once a pairing has started: thousands of silent connections or half-sent
// TLS handshakes must not hold the player's memory, and the loopback listener serves throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <boost/json/parse.hpp>

#include "faults/bridge_fixture.h"
#include "faults/fault_data.h"
#include "faults/namespaces.h"

namespace tavrin::faults {
namespace {

constexpr int kFloodConnections = 2000;
constexpr int kFloodAddresses = 125;  // 127.0.0.2 and on: 16 connections from each

// Runs "ip" with fixed arguments (no shell); true when it exits with 0.
bool runIP(std::vector<std::string> words) {
  words.insert(words.begin(), "ip");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A private LAN address in the test's own network namespace, so that a pairing can start.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    ready_ = runIP({"link", "add", "flood0", "type", "veth", "peer", "name", "flood1"}) &&
             runIP({"addr", "add", "192.168.78.2/24", "dev", "flood0"}) && runIP({"link", "set", "flood0", "up"}) &&
             runIP({"link", "set", "flood1", "up"});
  }
  ~PrivateNetwork() { runIP({"link", "del", "flood0"}); }
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

// The test holds thousands of sockets at once.
bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  limit.rlim_max = std::max(limit.rlim_max, wanted);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The port of an endpoint URL in the pairing descriptor ("https://192.168.78.2:41234/").
int portOf(const boost::json::value& descriptor, const char* key) {
  std::smatch match;
  std::string url(descriptor.at("networks").at(0).at(key).as_string());
  return std::regex_search(url, match, std::regex(R"(:(\d+)/$)")) ? std::stoi(match[1]) : 0;
}

// A connection to 127.0.0.1:port from 127.0.0.<2 + index % kFloodAddresses>; -1 when refused.
int floodConnection(int port, int index) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<std::uint32_t>(index % kFloodAddresses));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first half of a TLS ClientHello: a record header that promises 512 bytes, and 64 of them.
std::string halfClientHello() {
  std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  hello.append(53, '\x2a');
  return hello;
}

TEST(PairingFlood, ThousandsOfConnectionsHoldNoMemoryAndLoopbackServesThroughout) {
  if (!privateNetworkReady()) GTEST_SKIP() << "needs a private network namespace (root)";
  PrivateNetwork network;
  ASSERT_TRUE(network.ready()) << "ip link add (veth) failed";
  ASSERT_TRUE(raiseDescriptorLimit(2 * kFloodConnections + 256));
  BridgeHome home;
  auto bridge = home.start(bridgeProgram);
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  auto started = exchange(port, "POST", "/api/v1/mobile/pairing/start", R"({"schema_version":1,"edition":"Standard"})");
  ASSERT_EQ(statusOf(started), 201) << started << bridge->output();
  auto descriptor = boost::json::parse(bodyOf(started));
  const int pairingPorts[] = {portOf(descriptor, "endpoint"), portOf(descriptor, "tls_endpoint")};
  ASSERT_GT(pairingPorts[0], 0);
  ASSERT_GT(pairingPorts[1], 0);
  long began = statusKiB(bridge->pid(), "VmRSS:");

  const std::string hello = halfClientHello();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bool sendHello = round % 2 == 1;
    std::vector<int> flood;
    for (int i = 0; i < kFloodConnections; ++i) {
      for (int pairingPort : pairingPorts) {
        int fd = floodConnection(pairingPort, i);
        if (fd >= 0 && sendHello) ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        if (fd >= 0) flood.push_back(fd);
      }
    }
    EXPECT_GT(flood.size(), std::size_t{kFloodConnections});
    EXPECT_EQ(statusOf(exchange(port, "GET", "/healthz")), 200) << "loopback during the flood";
    std::this_thread::sleep_for(1s);  // the Bridge takes in what it will of the backlog
    EXPECT_EQ(statusOf(exchange(port, "GET", "/healthz")), 200) << "loopback during the flood";
    for (int fd : flood) ::close(fd);
  }
  std::this_thread::sleep_for(3s);
  long peak = statusKiB(bridge->pid(), "VmHWM:");
  long now = statusKiB(bridge->pid(), "VmRSS:");
  ASSERT_GT(peak, 0);
  if (!sanitized) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB; began at " << began;
    EXPECT_LT(now, began + 16 * 1024) << "resident KiB after the flood; began at " << began;
  }
  EXPECT_EQ(statusOf(exchange(port, "GET", "/healthz")), 200);
}

}  // namespace
}  // namespace tavrin::faults
