// The pairing listeners' server on loopback: both listeners serve the one handler, the TLS one
// marks its requests, and the server keeps its own limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "manager_fixture.h"
#include "pairing_test_support.h"

namespace tavrin::pairing::testing {
namespace {

// The constructor stores the handler before SetUp starts the server, so each test finds both
// listeners already serving it. The handler echoes "tls" or "plain" and the local address, and the
// body therefore shows which listener took a request.
class PairingListeners : public ManagerFixture {
 protected:
  PairingListeners() {
    handler_ = http::FunctionHandler([](http::ResponseWriter& response, http::Request& request) {
      response.header().set("Content-Type", "text/plain");
      response.write(std::string(request.tls ? "tls " : "plain ") + request.localAddress + "\n");
    });
  }
  void SetUp() override { ASSERT_TRUE(start("Standard", kStart).has_value()); }
};

TEST_F(PairingListeners, BothListenersServeTheHandler) {
  Reply plain = exchange("127.0.0.1", manager_.port(), "GET", "/anything");
  EXPECT_EQ(plain.status, 200) << plain.error;
  EXPECT_EQ(plain.body, "plain 127.0.0.1:" + std::to_string(manager_.port()) + "\n");
  Reply tls = exchange("127.0.0.1", manager_.tlsPort(), "GET", "/anything", {}, "", TLSOptions{true, 0, 0});
  EXPECT_EQ(tls.status, 200) << tls.error;
  EXPECT_EQ(tls.body, "tls 127.0.0.1:" + std::to_string(manager_.tlsPort()) + "\n");
}

TEST_F(PairingListeners, CertificateNamesLoopbackAndTheCandidates) {
  auto session = handshake("127.0.0.1", manager_.tlsPort(), TLS1_2_VERSION, 0);
  ASSERT_TRUE(session.connected);
  ASSERT_TRUE(session.peerCertificate);
  expectPairingCertificate(session.peerCertificate.get(), {"127.0.0.1", "192.168.1.20"});
  // Both bounds are TLS 1.1, so the client offers nothing newer and the handshake can only succeed
  // if the server accepts that version.
  EXPECT_FALSE(handshake("127.0.0.1", manager_.tlsPort(), TLS1_1_VERSION, TLS1_1_VERSION).connected);
}

TEST_F(PairingListeners, HeaderLimitIs16384Bytes) {
  // Builds a request whose whole head, blank line included, is exactly `total` bytes. The fixed
  // text takes 59 + 4 bytes, so 16384 gives 16321 pad characters. A total under 63 would wrap the
  // unsigned subtraction.
  auto requestOfSize = [](std::size_t total) {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pad: ";
    std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  EXPECT_EQ(exchangeRaw("127.0.0.1", manager_.port(), requestOfSize(16384)).status, 200);
  EXPECT_EQ(exchangeRaw("127.0.0.1", manager_.port(), requestOfSize(16385)).status, 431);
}

TEST_F(PairingListeners, SlowHeaderIsCutAfterTwoSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(manager_.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval timeout{14, 0};  // below the 15 s read limit, so only the header limit can close it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The blank line that ends a header is left out, so the server keeps waiting for more.
  std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  // The clock starts after the send, when the server's own 2 s may already be running; the lower
  // bound of 1.5 s leaves room for that.
  auto sent = std::chrono::steady_clock::now();
  char byte;
  ssize_t received = ::recv(fd, &byte, 1, 0);
  auto waited = std::chrono::steady_clock::now() - sent;
  ::close(fd);
  // recv gives 0 for an orderly close and -1 for a reset, and both pass. Its own timeout gives -1
  // too, which the 14 s bound below tells apart.
  EXPECT_LE(received, 0) << "the server closes without a reply";
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(14)) << "closed by the 2 s header limit";
}

TEST(PairingServerLimits, AreTheListenersOwn) {
  auto limits = pairingServerLimits();
  EXPECT_EQ(limits.readHeaderTimeout, std::chrono::seconds(2));
  EXPECT_EQ(limits.readTimeout, std::chrono::seconds(15));
  EXPECT_EQ(limits.writeTimeout, std::chrono::seconds(15));
  EXPECT_EQ(limits.idleTimeout, std::chrono::seconds(15));
  EXPECT_EQ(limits.maxHeaderBytes, 16384u);
}

}  // namespace
}  // namespace tavrin::pairing::testing
