// HTTPS: the clients accept only a server whose certificate chains to a trusted authority and
// names the host the URL names, and send that name in the handshake.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "http/listener.h"
#include "client_test_support.h"
#include "http_test_support.h"
#include "support/tls/certificate_authority.h"

namespace tavrin::http {
namespace {

using namespace testing;
using tavrin::testing::CertificateAndKey;
using tavrin::testing::CertificateAuthority;

template <class ClientType>
class ClientTlsTest : public ::testing::Test {
 protected:
  static const CertificateAuthority& authority() {
    static CertificateAuthority ca;
    return ca;
  }
  static ClientOptions trustingTestAuthority() {
    ClientOptions options;
    options.trustedCertificatesPem = authority().certificatePEM();
    options.maxIdleConnections = 1;
    return options;
  }
};
TYPED_TEST_SUITE(ClientTlsTest, ClientTypes);

// An HTTPS server on 127.0.0.1 serving `certificate`; it answers with the name the client sent
// in its handshake (none: "-") and records the peers it served.
class HttpsServer {
 public:
  explicit HttpsServer(const CertificateAndKey& certificate)
      : tls_(tavrin::testing::serverTLSContext(certificate)),
        server_(
            [this](ResponseWriter& response, Request& request) {
              std::lock_guard lock(mu_);
              peers_.insert(request.peerAddress);
              response.write(serverName_.empty() ? "-" : serverName_);
            },
            {}, withNameRecorded()) {}

  std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(server_.port()) + "/"; }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

 private:
  SSL_CTX* withNameRecorded() {
    SSL_CTX_set_tlsext_servername_arg(tls_.get(), this);
    SSL_CTX_set_tlsext_servername_callback(tls_.get(), +[](SSL* ssl, int*, void* self) {
      auto& server = *static_cast<HttpsServer*>(self);
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(server.mu_);
      server.serverName_ = name ? name : "";
      return SSL_TLSEXT_ERR_OK;
    });
    return tls_.get();
  }

  pairing::TLSContext tls_;
  std::mutex mu_;
  std::string serverName_;
  std::set<std::string> peers_;
  TestServer server_;
};

TYPED_TEST(ClientTlsTest, TrustedCertificateForTheHostIsAcceptedAndItsConnectionKept) {
  struct Case {
    std::string name;      // what the URL names
    std::string sentName;  // what the handshake must carry: only names, never addresses
  };
  for (const auto& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", "-"}}) {
    HttpsServer server(this->authority().issue({c.name}));
    TypeParam client(this->trustingTestAuthority());
    for (int round = 0; round < 2; ++round) {
      auto reply = client.fetch({}, requestFor(server.url(c.name)), 100);
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->body, c.sentName) << c.name;
    }
    EXPECT_EQ(server.connections(), 1u) << c.name;
  }
}

TYPED_TEST(ClientTlsTest, UntrustworthyCertificatesAreRefused) {
  const auto& ca = this->authority();
  struct Case {
    std::string name;
    CertificateAndKey certificate;
    std::string host;
  };
  std::vector<Case> cases;
  cases.push_back({"another name", ca.issue({"elsewhere.test"}), "localhost"});
  cases.push_back({"a name for an address", ca.issue({"localhost"}), "127.0.0.1"});
  cases.push_back({"another address", ca.issue({"127.0.0.2"}), "127.0.0.1"});
  cases.push_back({"expired", ca.issueExpired({"localhost"}), "localhost"});
  cases.push_back({"self-signed", tavrin::testing::selfSignedCertificate({"localhost"}), "localhost"});
  cases.push_back({"unknown authority", tavrin::testing::certificateFromUnknownAuthority({"localhost"}), "localhost"});
  for (const auto& c : cases) {
    HttpsServer server(c.certificate);
    TypeParam client(this->trustingTestAuthority());
    auto reply = client.fetch({}, requestFor(server.url(c.host)), 100);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << c.name << ": " << reply.error().message();
    EXPECT_NE(reply.error().message().find("certificate"), std::string::npos) << c.name << ": " << reply.error().message();
  }
}

// Over TLS on 127.0.0.1: the first connection answers "first" and, in the same TCP segment but in
// a TLS record of its own, an unasked second reply "stale", then waits; the next answers "fresh".
class StaleReplyServer {
 public:
  explicit StaleReplyServer(const CertificateAndKey& certificate) : tls_(tavrin::testing::serverTLSContext(certificate)) {
    auto listener = listenTCP("127.0.0.1", "0");
    if (!listener) std::abort();
    port_ = listener->port();
    listenFd_ = listener->release();
    thread_ = std::thread([this] {
      serve({reply("first"), reply("stale")});
      serve({reply("fresh")});
    });
  }
  ~StaleReplyServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static std::string reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // One connection: each reply a record of its own, corked into one segment; then reads until
  // the client closes.
  void serve(const std::vector<std::string>& replies) {
    int peer = ::accept(listenFd_, nullptr, nullptr);
    if (peer < 0) return;
    SSL* ssl = SSL_new(tls_.get());
    SSL_set_fd(ssl, peer);
    char buffer[4096];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buffer, sizeof buffer) > 0) {
      int on = 1, off = 0;
      ::setsockopt(peer, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      for (const auto& text : replies) SSL_write(ssl, text.data(), static_cast<int>(text.size()));
      ::setsockopt(peer, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
      while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
      }
    }
    SSL_free(ssl);
    ::close(peer);
  }

  pairing::TLSContext tls_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Bytes that OpenSSL already holds are as unasked as bytes on the socket: such a connection is
// closed, not kept, and the next request gets its own reply.
TYPED_TEST(ClientTlsTest, ConnectionWithRecordsPendingInTlsIsNotReused) {
  StaleReplyServer server(this->authority().issue({"127.0.0.1"}));
  TypeParam client(this->trustingTestAuthority());
  for (const char* expected : {"first", "fresh"}) {
    auto reply = client.fetch({}, requestFor(server.url()), 100);
    ASSERT_TRUE(reply) << expected << ": " << reply.error().message();
    EXPECT_EQ(reply->body, expected);
  }
}

// Without the test's own authority the system's trust store decides, and it has never heard of it.
TYPED_TEST(ClientTlsTest, SystemTrustDoesNotKnowTheTestAuthority) {
  HttpsServer server(this->authority().issue({"localhost"}));
  TypeParam client(ClientOptions{});
  auto reply = client.fetch({}, requestFor(server.url("localhost")), 100);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("certificate"), std::string::npos) << reply.error().message();
}

// A connection verified under one set of authorities serves only clients that trust the same:
// clients on one loop share its idle connections, never its verifications.
TEST(ClientTlsPool, KeptConnectionServesOnlyClientsWithTheSameTrust) {
  CertificateAuthority authority;
  CertificateAuthority another("Another Test CA");
  HttpsServer server(authority.issue({"localhost"}));
  EventLoopThread thread;
  ClientOptions trusting;
  trusting.trustedCertificatesPem = authority.certificatePEM();
  trusting.maxIdleConnections = 1;
  LoopClient first(trusting, thread);
  struct Case {
    std::string name;
    std::string trustedPem;
  };
  for (const auto& c : {Case{"the system's store", ""}, Case{"another authority", another.certificatePEM()}}) {
    ASSERT_TRUE(first.fetch({}, requestFor(server.url("localhost")), 100)) << c.name;
    ClientOptions options;
    options.trustedCertificatesPem = c.trustedPem;
    options.maxIdleConnections = 1;
    LoopClient second(options, thread);
    auto reply = second.fetch({}, requestFor(server.url("localhost")), 100);
    ASSERT_FALSE(reply) << c.name << ": took the connection verified for another client";
    EXPECT_NE(reply.error().message().find("certificate"), std::string::npos) << c.name << ": " << reply.error().message();
  }
  // The same authorities in another client still share the kept connection.
  LoopClient same(trusting, thread);
  ASSERT_TRUE(same.fetch({}, requestFor(server.url("localhost")), 100));
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace tavrin::http
