// How the clients reach a host by name: a name server that never answers cannot hold a request
// past its limit or its caller, nor hold other requests back; and a first address that silently
// drops connections hands over to the next one instead of waiting for the kernel to give up.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "client_test_support.h"
#include "http/client_connect_race_impl.h"
#include "http/client_lookup_impl.h"
#include "http_test_support.h"
#include "support/dropping_listener.h"

namespace tavrin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using detail::AddressFamily;
using detail::Addresses;

template <class ClientType>
class ClientConnectTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientConnectTest, ClientTypes);

// A name server: "stalled.test" never answers until the test ends; "served.test" is 127.0.0.1;
// "dual.test" is ::1 at once and 127.0.0.1 a moment later, so that IPv6 is tried first.
class FakeNameServer {
 public:
  FakeNameServer()
      : replaced_([this](const std::string& host, AddressFamily family) { return lookUp(host, family); }) {}
  // Lets the stalled lookups go; restoring the system's lookup then waits until they have left.
  ~FakeNameServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    wake_.notify_all();
  }

 private:
  core::Result<Addresses> lookUp(const std::string& host, AddressFamily family) {
    using boost::asio::ip::make_address;
    if (host == "stalled.test") {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return released_; });
      return core::fail("released", core::ErrorKind::transport);
    }
    if (host == "served.test" && family == AddressFamily::v4) return Addresses{make_address("127.0.0.1")};
    if (host == "dual.test") {
      if (family == AddressFamily::v6) return Addresses{make_address("::1")};
      std::this_thread::sleep_for(100ms);
      return Addresses{make_address("127.0.0.1")};
    }
    return core::fail("not found", core::ErrorKind::transport);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool released_ = false;
  detail::ScopedNameLookup replaced_;
};

std::string urlOn(const std::string& host, int port) { return "http://" + host + ":" + std::to_string(port) + "/"; }

TYPED_TEST(ClientConnectTest, StalledLookupEndsAtTheTimeLimitOrWithTheCaller) {
  FakeNameServer names;
  for (auto kind : {core::ErrorKind::timeout, core::ErrorKind::cancelled}) {
    bool timed = kind == core::ErrorKind::timeout;
    TypeParam client(withTimeout(timed ? 300ms : 10s));
    core::CancelSource caller;
    std::thread canceller;
    if (!timed) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        caller.cancel();
      });
    }
    auto before = Clock::now();
    auto reply = client.fetch(caller.context(), requestFor(urlOn("stalled.test", 80)), 100);
    auto took = Clock::now() - before;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is(kind)) << reply.error().message();
    EXPECT_LT(took, 1s) << reply.error().message();
  }
}

TYPED_TEST(ClientConnectTest, StalledLookupsHoldNoOtherRequestBack) {
  FakeNameServer names;
  TestServer server([](ResponseWriter& response, Request&) { response.write("served"); });
  TypeParam stalledClient(withTimeout(1s));
  std::vector<std::thread> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.emplace_back([&] { (void)stalledClient.fetch({}, requestFor(urlOn("stalled.test", 80)), 100); });
  }
  std::this_thread::sleep_for(100ms);  // the stalled lookups have started
  TypeParam client(withTimeout(2s));
  auto reply = client.fetch({}, requestFor(urlOn("served.test", server.port())), 100);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "served");
  for (auto& thread : stalled) thread.join();
}

TYPED_TEST(ClientConnectTest, NameWithoutAddressesIsATransportError) {
  FakeNameServer names;
  TypeParam client(withTimeout(2s));
  auto reply = client.fetch({}, requestFor(urlOn("unknown.test", 80)), 100);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << reply.error().message();
  EXPECT_NE(reply.error().message().find("cannot resolve host"), std::string::npos) << reply.error().message();
}

TYPED_TEST(ClientConnectTest, AddressThatDropsConnectionsHandsOverToTheNext) {
  FakeNameServer names;
  TestServer server([](ResponseWriter& response, Request&) { response.write("over IPv4"); });
  tavrin::testing::DroppingListener dropping(server.port());
  if (!dropping.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  TypeParam client(withTimeout(10s));
  auto reply = client.fetch({}, requestFor(urlOn("dual.test", server.port())), 100);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "over IPv4");
}

// "::1" is refused before the IPv4 answer arrives: the IPv4 attempt starts at once, and does not
// wait out the head start of the attempt that has already failed.
TEST(ConnectRace, AddressesAfterAFailedAttemptStartAtOnce) {
  TestServer server([](ResponseWriter& response, Request&) { response.write("ok"); });  // IPv4 only
  boost::asio::io_context io;
  bool done = false;
  boost::system::error_code result;
  auto race = std::make_shared<detail::ConnectRace>(
      io, static_cast<std::uint16_t>(server.port()), [&](boost::system::error_code error, detail::ConnectRace::Socket) {
        result = error;
        done = true;
      });
  race->add({boost::asio::ip::make_address("::1")});
  io.run_one();  // the IPv6 attempt fails (refused, or no IPv6 loopback at all)
  ASSERT_FALSE(done);
  race->add({boost::asio::ip::make_address("127.0.0.1")});
  race->addressesComplete();
  // Only handlers that are ready run here: a loopback connect is, the head start's timer is not yet.
  for (auto until = Clock::now() + detail::kAttemptDelay / 2; !done && Clock::now() < until;) io.poll();
  EXPECT_TRUE(done) << "the IPv4 attempt waited for the failed attempt's head start";
  EXPECT_FALSE(result) << result.message();
  race->cancel();
}

}  // namespace
}  // namespace tavrin::http
