// The caps on connections per listener and per remote address: the cap-th connection is served,
// the next one is closed at accept, and each cap counts what it should.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "http/listener.h"
#include "http_test_support.h"
#include "support/log_capture.h"

namespace tavrin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A client connection from a chosen loopback address (127.0.0.0/8 is all local).
class PeerConnection {
 public:
  PeerConnection(const std::string& source, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PeerConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // True when a request is answered; false when the server closed the connection unanswered.
  bool served() {
    const std::string request = "GET / HTTP/1.1\r\nHost: bridge.test\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    std::string received;
    pollfd readable{fd_, POLLIN, 0};
    while (received.find("\r\n\r\nok") == std::string::npos && ::poll(&readable, 1, 3000) == 1) {
      char buffer[1024];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return statusOf(received) == 200;
  }

 private:
  int fd_ = -1;
};

ServerLimits cappedLimits(std::size_t perListener, std::size_t perAddress) {
  ServerLimits limits;
  limits.idleTimeout = 30s;  // the connections a test holds stay open
  limits.maxConnectionsPerListener = perListener;
  limits.maxConnectionsPerAddress = perAddress;
  return limits;
}

void answerOK(ResponseWriter& response, Request&) { response.write("ok"); }

// A server with two listeners, so that each cap shows what it counts.
struct TwoListeners {
  TwoListeners(std::size_t perListener, std::size_t perAddress) : host(answerOK, cappedLimits(perListener, perAddress)) {
    auto second = listenTCP("127.0.0.1", "0");
    EXPECT_TRUE(second.has_value());
    ports = {host.port(), second->port()};
    EXPECT_TRUE(host.server().serve(std::move(*second)).has_value());
  }
  TestServer host;
  std::vector<int> ports;
};

struct Attempt {
  int listener;  // 0 or 1
  std::string source;
  bool served;
};

struct CapCase {
  std::string name;
  std::size_t perListener;
  std::size_t perAddress;
  std::vector<Attempt> attempts;  // in order, each held open until the end
};

class ConnectionCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(ConnectionCapTest, ServesUpToTheCapAndClosesTheNext) {
  const auto& param = GetParam();
  TwoListeners server(param.perListener, param.perAddress);
  std::vector<std::unique_ptr<PeerConnection>> held;
  for (std::size_t i = 0; i < param.attempts.size(); ++i) {
    const auto& attempt = param.attempts[i];
    held.push_back(std::make_unique<PeerConnection>(attempt.source, server.ports[attempt.listener]));
    EXPECT_EQ(held.back()->served(), attempt.served) << "attempt " << i << " from " << attempt.source;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ConnectionCapTest,
    ::testing::Values(
        CapCase{"PerListener", 3, SIZE_MAX,
                {{0, "127.0.0.2", true}, {0, "127.0.0.3", true}, {0, "127.0.0.4", true},  // the cap-th is served
                 {0, "127.0.0.5", false},                                                 // one past it is not
                 {1, "127.0.0.5", true}}},  // the other listener counts its own
        CapCase{"PerAddressAcrossListeners", SIZE_MAX, 2,
                {{0, "127.0.0.2", true}, {1, "127.0.0.2", true},   // the cap, spread over both listeners
                 {0, "127.0.0.2", false}, {1, "127.0.0.2", false},  // past it on either
                 {0, "127.0.0.3", true}}}),                        // another address is not held up
    [](const auto& info) { return info.param.name; });

std::size_t refusalsLogged(const tavrin::testing::LogCapture& log) {
  auto records = log.records();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const std::string& record) {
    return record.find("Closing new connections past a cap") != std::string::npos;
  }));
}

TEST(ConnectionCaps, ABurstIsLoggedOnceAndItsRoomComesBackWhenItEnds) {
  tavrin::testing::LogCapture log;
  TwoListeners server(2, SIZE_MAX);
  for (int burst = 1; burst <= 2; ++burst) {
    std::vector<std::unique_ptr<PeerConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<PeerConnection>("127.0.0.2", server.ports[0]));
      EXPECT_TRUE(held.back()->served()) << "burst " << burst;
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(PeerConnection("127.0.0.3", server.ports[0]).served());
    EXPECT_EQ(refusalsLogged(log), static_cast<std::size_t>(burst));
    held.clear();
    ASSERT_TRUE(eventually([&] { return server.host.server().openConnections() == 0; }));
  }
}

}  // namespace
}  // namespace tavrin::http
