// Proxies: a client that keeps the system's settings reaches HTTPS sites through a real HTTP
// proxy with CONNECT and plain HTTP ones through it as a forward proxy; no_proxy and loopback
// destinations bypass it; a direct client never uses it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <map>
#include <optional>

#include "client_test_support.h"
#include "http/listener.h"
#include "http_test_support.h"
#include "support/tinyproxy.h"
#include "support/tls/certificate_authority.h"

namespace tavrin::http {
namespace {

using namespace testing;

// This machine's name when it leads to 127.0.0.1 only: a loopback destination the client does
// not know as one, so that a proxy in front of it is used.
std::optional<std::string> loopbackAlias() {
  // The resolver is called synchronously, so this io_context is never run.
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code error;
  std::string name = boost::asio::ip::host_name(error);
  if (error || name.empty() || name == "localhost") return std::nullopt;
  // Only IPv4 is asked for, so an IPv6 address of the name goes unnoticed. The service "443"
  // merely fills in the port of the endpoints, which the loop below ignores.
  auto found = resolver.resolve(boost::asio::ip::tcp::v4(), name, "443", error);
  if (error || found.empty()) return std::nullopt;
  for (const auto& entry : found) {
    if (entry.endpoint().address().to_string() != "127.0.0.1") return std::nullopt;
  }
  return name;
}

// Sets proxy variables for one test and restores every one of them after it.
class ProxyEnvironment {
 public:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

  // Clears both spellings of each variable, so that a proxy configured on the machine cannot
  // affect a test. A variable that was not set gets no entry in saved_, which is how the
  // destructor knows to leave it unset.
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  // Unsets everything first: a variable the test added but that was absent before has no saved
  // value to overwrite it.
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // The last argument makes setenv replace an earlier value, which lets a test switch from a dead
  // proxy to a running one.
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// A proxy address where nothing listens.
std::string deadProxy() {
  // Port "0" lets the system pick a free port. The port is read before the listener closes; after
  // that a connection to it finds nobody.
  auto listener = listenTCP("127.0.0.1", "0");
  if (!listener) return "http://127.0.0.1:1";
  std::string url = "http://127.0.0.1:" + std::to_string(listener->port());
  listener->close();
  return url;
}

template <class ClientType>
class ClientProxyTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so the bodies may dereference alias_
  // without checking it.
  void SetUp() override {
    if (tavrin::testing::Tinyproxy::program().empty()) GTEST_SKIP() << "tinyproxy is not installed";
    alias_ = loopbackAlias();
    if (!alias_) GTEST_SKIP() << "this machine's name does not lead to 127.0.0.1 alone";
  }

  // The authority is created on first use and shared by the tests of one client type, so the
  // sites' certificates and the clients' trust come from the same issuer.
  static const tavrin::testing::CertificateAuthority& authority() {
    static tavrin::testing::CertificateAuthority ca;
    return ca;
  }
  ClientOptions options(bool useSystemProxy) const {
    ClientOptions options;
    options.useSystemProxy = useSystemProxy;
    options.trustedCertificatesPem = authority().certificatePEM();
    options.timeout = std::chrono::seconds(5);
    return options;
  }

  std::optional<std::string> alias_;
};
TYPED_TEST_SUITE(ClientProxyTest, ClientTypes);

// An HTTPS site for the alias and 127.0.0.1.
struct HttpsSite {
  // tls is declared before server because server is built with tls.get(). Members are destroyed in
  // reverse order, so the context also outlives the server using it.
  explicit HttpsSite(const tavrin::testing::CertificateAuthority& ca, const std::string& alias)
      : tls(tavrin::testing::serverTLSContext(ca.issue({alias, "127.0.0.1"}))),
        server([](ResponseWriter& response, Request&) { response.write("site"); }, {}, tls.get()) {}
  std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(server.port()) + "/"; }

  pairing::TLSContext tls;
  TestServer server;
};

TYPED_TEST(ClientProxyTest, SystemSettingsReachHttpsThroughTheProxy) {
  HttpsSite site(this->authority(), *this->alias_);
  tavrin::testing::Tinyproxy proxy({static_cast<std::uint16_t>(site.server.port())});
  ASSERT_TRUE(proxy.running()) << proxy.log();
  ProxyEnvironment environment;
  // The client exists before any proxy variable is set, so the test passes only if the settings
  // are looked up after construction.
  TypeParam client(this->options(true));

  environment.set("HTTPS_PROXY", deadProxy());
  auto withoutProxy = client.fetch({}, requestFor(site.url(*this->alias_)), 100);
  // The site itself is up and could be reached directly, so a failure here shows that the request
  // tried the dead proxy.
  ASSERT_FALSE(withoutProxy) << "the request did not go to the proxy";
  EXPECT_TRUE(withoutProxy.error().is(core::ErrorKind::transport)) << withoutProxy.error().message();

  // The same client must notice the changed variable on its next request; a proxy remembered from
  // the first one would fail again.
  environment.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto reply = client.fetch({}, requestFor(site.url(*this->alias_)), 100);
  ASSERT_TRUE(reply) << reply.error().message() << "\n" << proxy.log();
  EXPECT_EQ(reply->body, "site");
}

TYPED_TEST(ClientProxyTest, SystemSettingsSendPlainHttpToTheProxy) {
  // The handler echoes the target it receives. The expected "plain /path?q=1" shows that path and
  // query pass through the proxy intact and that the site sees no absolute URL.
  TestServer site([](ResponseWriter& response, Request& request) { response.write("plain " + request.target); });
  tavrin::testing::Tinyproxy proxy({});
  ASSERT_TRUE(proxy.running()) << proxy.log();
  ProxyEnvironment environment;
  TypeParam client(this->options(true));
  std::string url = "http://" + *this->alias_ + ":" + std::to_string(site.port()) + "/path?q=1";

  // As with HTTPS, the failure through a dead proxy comes first. Without it, the later success
  // could equally come from a direct connection.
  environment.set("http_proxy", deadProxy());
  ASSERT_FALSE(client.fetch({}, requestFor(url), 100)) << "the request did not go to the proxy";

  environment.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto reply = client.fetch({}, requestFor(url), 100);
  ASSERT_TRUE(reply) << reply.error().message() << "\n" << proxy.log();
  EXPECT_EQ(reply->body, "plain /path?q=1");
}

// The proxy is not there: only requests that bypass it succeed.
TYPED_TEST(ClientProxyTest, NoProxyAndLoopbackBypassTheProxy) {
  HttpsSite site(this->authority(), *this->alias_);
  ProxyEnvironment environment;
  environment.set("HTTPS_PROXY", deadProxy());
  TypeParam client(this->options(true));
  // NO_PROXY is still unset here, so the literal loopback address alone must cause the bypass.
  auto loopback = client.fetch({}, requestFor(site.url("127.0.0.1")), 100);
  ASSERT_TRUE(loopback) << loopback.error().message();
  // The alias is the second entry and follows a comma and a space, so the list has to be split and
  // the blank ignored for the name to match.
  environment.set("NO_PROXY", "example.test, " + *this->alias_);
  auto listed = client.fetch({}, requestFor(site.url(*this->alias_)), 100);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->body, "site");
}

TYPED_TEST(ClientProxyTest, DirectClientNeverUsesTheProxy) {
  HttpsSite site(this->authority(), *this->alias_);
  TestServer plain([](ResponseWriter& response, Request&) { response.write("direct"); });
  ProxyEnvironment environment;
  environment.set("HTTPS_PROXY", deadProxy());
  environment.set("http_proxy", deadProxy());
  // Both schemes have a dead proxy configured, so with useSystemProxy off either fetch succeeds
  // only by connecting directly.
  TypeParam client(this->options(false));
  auto secure = client.fetch({}, requestFor(site.url(*this->alias_)), 100);
  ASSERT_TRUE(secure) << secure.error().message();
  auto insecure = client.fetch({}, requestFor("http://" + *this->alias_ + ":" + std::to_string(plain.port()) + "/"), 100);
  ASSERT_TRUE(insecure) << insecure.error().message();
  EXPECT_EQ(insecure->body, "direct");
}

}  // namespace
}  // namespace tavrin::http
