/*
 * Opens real TCP listeners on the loopback address and checks what may be bound, how long a port
 * stays taken and what is reported about a socket. Port 0 lets the system pick a free port, which
 * boundPort then reads back for the later binds.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::platform {
namespace {

// Closes the socket on every way out of a test.
struct Listening {
  NativeSocket socket = noSocket;
  ~Listening() { closeSocket(socket); }
};

TEST(ListeningSocket, RefusesAddressesThatAreNotStrictIPLiterals) {
  for (const char* ip : {"", "localhost", "127.1", "0x7f.0.0.1", "127.0.0.1 ", "::1::", "[::1]"}) {
    auto socket = listenTCPSocket(ip, 0);
    // Closes a socket that was opened against expectation, since the assertion below leaves the
    // test at once.
    if (socket) closeSocket(*socket);
    ASSERT_FALSE(socket) << '"' << ip << '"';
    EXPECT_EQ(socket.error().message(), "invalid IP address") << ip;
    EXPECT_EQ(socket.error().kind(), core::ErrorKind::invalid) << ip;
  }
}

// A live listener keeps its port: another bind of it fails, whatever it asks for, until the first
// closes.
TEST(ListeningSocket, KeepsItsPortUntilClosed) {
  Listening first;
  auto bound = listenTCPSocket("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().message();
  first.socket = *bound;
  const int port = boundPort(first.socket);
  ASSERT_GT(port, 0);
  EXPECT_EQ(boundAddressText(first.socket), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(boundToIPv6(first.socket), false);

  auto second = listenTCPSocket("127.0.0.1", static_cast<std::uint16_t>(port));
  if (second) closeSocket(*second);
  ASSERT_FALSE(second) << "a second listener took a live port";
  EXPECT_EQ(second.error().kind(), core::ErrorKind::transport);
  EXPECT_EQ(second.error().message().rfind("bind: ", 0), 0u) << second.error().message();

  closeSocket(first.socket);
  // The handle is already closed. Without this reset the destructor of `first` would close the
  // same value again, which by then may belong to another socket.
  first.socket = noSocket;
  Listening again;
  auto rebound = listenTCPSocket("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(rebound) << rebound.error().message();
  again.socket = *rebound;
  EXPECT_EQ(boundPort(again.socket), port);
}

TEST(ListeningSocket, UnknownSocketsHaveNoAddress) {
  // With no socket the answers are an empty text, port 0 and nullopt, the last being distinct from
  // false, which means bound but not to IPv6.
  EXPECT_EQ(boundAddressText(noSocket), "");
  EXPECT_EQ(boundPort(noSocket), 0);
  EXPECT_EQ(boundToIPv6(noSocket), std::nullopt);
}

}  // namespace
}  // namespace tavrin::platform
