/*
 * Holds the rules for listener addresses and browser origins to tables of accepted and refused
 * text, then opens real loopback sockets through listenBridge. Many refusals are checked by their
 * exact message, so rewording an error means changing these tables. The last test occupies the
 * whole automatic port range and may skip where other programs already use those ports.
 */
#include "gateway/listen_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::gateway {
namespace {

TEST(ValidateLoopbackListener, Table) {
  for (const char* ok : {"127.0.0.1:8878", "127.0.0.2:9000", "[::1]:9000", "127.0.0.1:0", "[::ffff:127.0.0.1]:80"}) {
    EXPECT_TRUE(validateLoopbackListener(ok).has_value()) << ok;
  }
  // The address must be a literal loopback IP: the name localhost is refused although it usually
  // resolves to one, and the lo scope does not turn the link-local fe80::1 into loopback.
  struct Bad {
    const char* address;
    const char* message;
  } bad[] = {{"localhost:8878", "listener must use an explicit loopback IP"},
             {"0.0.0.0:8878", "listener must use an explicit loopback IP"},
             {"192.168.1.2:8878", "listener must use an explicit loopback IP"},
             {"[::]:8878", "listener must use an explicit loopback IP"},
             {"[fe80::1%lo]:8878", "listener must use an explicit loopback IP"}};
  for (const auto& b : bad) {
    auto result = validateLoopbackListener(b.address);
    ASSERT_FALSE(result.has_value()) << b.address;
    EXPECT_EQ(result.error().message(), b.message) << b.address;
  }
  EXPECT_FALSE(validateLoopbackListener("127.0.0.1").has_value());
}

TEST(ValidateOrigin, Table) {
  struct Case {
    const char* input;
    const char* result;  // normalised origin or error text
  } cases[] = {
      {"https://tavrin.app", "https://tavrin.app"},
      {"HTTPS://Tavrin.app:443", "https://Tavrin.app:443"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://tavrin.app/", "origin must be an exact HTTP(S) origin"},
      {"https://tavrin.app/app", "origin must be an exact HTTP(S) origin"},
      {"https://tavrin.app?x", "origin must be an exact HTTP(S) origin"},
      {"https://tavrin.app#x", "origin must be an exact HTTP(S) origin"},
      {"https://user@tavrin.app", "origin must be an exact HTTP(S) origin"},
      {"tavrin.app", "origin must be an exact HTTP(S) origin"},
      {"https://", "origin must be an exact HTTP(S) origin"},
      {"", "origin must be an exact HTTP(S) origin"},
      {"http://tavrin.app", "origin must use HTTPS except for loopback development"},
      {"http://192.168.1.2", "origin must use HTTPS except for loopback development"},
      {"ftp://tavrin.app", "origin must use HTTPS except for loopback development"},
  };
  for (const auto& c : cases) {
    auto result = validateOrigin(c.input);
    EXPECT_EQ(result ? *result : result.error().message(), c.result) << c.input;
  }
}

TEST(ListenBridge, ExplicitAddresses) {
  // Port 0 lets the system choose a port, so only the address prefix can be checked.
  auto v4 = listenBridge("127.0.0.1:0");
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_TRUE(v4->address().starts_with("127.0.0.1:"));
  auto v6 = listenBridge("[::1]:0");
  if (v6) {
    EXPECT_TRUE(v6->address().starts_with("[::1]:"));  // hosts without IPv6 skip this half
  }
  EXPECT_EQ(listenBridge("localhost:0").error().message(), "listener must use an explicit loopback IP");
}

TEST(ListenBridge, AutoTakesTheNextFreePortAndNamesTheRangeWhenNoneIsFree) {
  std::vector<http::Listener> held;
  // A port that cannot be opened here is skipped because something else holds it, so after the
  // loop the range is full either way.
  for (int port = firstAutoPort; port <= lastAutoPort; ++port) {
    if (auto listener = http::listenTCP("127.0.0.1", std::to_string(port))) held.push_back(std::move(*listener));
  }
  auto none = listenBridge("auto");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("no Bridge port available in 8878-8897: listen tcp 127.0.0.1:8897"))
      << none.error().message();

  // Free one port in the middle: "auto" must find exactly that one.
  if (held.size() < 2) GTEST_SKIP() << "ports in the range are used by other programs";
  // With all 20 ports held, index 10 is port 8888. The other listeners stay open, so "auto" has to
  // pass over the busy ports below the freed one.
  int freed = held[held.size() / 2].port();
  held[held.size() / 2].close();
  auto next = listenBridge("auto");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->port(), freed);
}

}  // namespace
}  // namespace tavrin::gateway
