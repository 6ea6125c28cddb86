// A CONNECT tunnel through a real proxy to a TLS server whose certificate comes from the test CA,
// and the verification failures that each kind of bad certificate must cause.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <filesystem>
#include <optional>

#include "http/proxy_tunnel.h"
#include "support/tinyproxy.h"
#include "support/tls/certificate_authority.h"

namespace tavrin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::CertificateAndKey;

// A TLS server for one connection on the test's loop: after the handshake it reads one line and
// answers "pong: " and that line.
class OneShotTLSServer {
 public:
  // The accept starts here, before the loop runs, and the acceptor already listens, so a client
  // may connect at once and wait in the queue. The callbacks hold `this`, so the server must
  // outlive the loop's run.
  OneShotTLSServer(asio::io_context& io, const CertificateAndKey& certificate)
      : context_(testing::serverTLSContext(certificate).release()),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        stream_(io, context_) {
    acceptor_.async_accept(stream_.lowest_layer(), [this](error_code error) {
      // A failed accept or handshake just ends the chain of callbacks. The test reads the reason
      // on the client's side.
      if (error) return;
      stream_.async_handshake(ssl::stream_base::server, [this](error_code error) {
        if (!error) answer();
      });
    });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void answer() {
    // `size` counts up to and including the newline, while `line_` may already hold bytes after
    // it, hence the `substr`. For "ping\n" it is 5 and the reply is "pong: ping\n".
    asio::async_read_until(stream_, asio::dynamic_buffer(line_), "\n", [this](error_code error, std::size_t size) {
      if (error) return;
      reply_ = "pong: " + line_.substr(0, size);
      // `asio::buffer` only points at the text, so `reply_` is a member and not a local that would
      // be gone before the write ends.
      asio::async_write(stream_, asio::buffer(reply_), [this](error_code, std::size_t) {
        error_code ignored;
        stream_.lowest_layer().close(ignored);
      });
    });
  }

  // Declared before `stream_`, which is built from it.
  ssl::context context_;  // takes the SSL_CTX over
  tcp::acceptor acceptor_;
  ssl::stream<tcp::socket> stream_;
  std::string line_;
  std::string reply_;
};

// A TLS client that trusts only the test CA and checks `expectedHost` (a name or an IP literal).
struct TLSClient {
  TLSClient(asio::io_context& io, const std::string& trustedPEM, const std::string& expectedHost)
      : context(ssl::context::tls_client), stream(io, context) {
    // Adding the authority after the stream exists still works, since its SSL looks into the
    // context's certificate store when it verifies. The verify mode was copied when the SSL was
    // made, so it has to be set on the stream itself.
    context.add_certificate_authority(asio::buffer(trustedPEM));
    stream.set_verify_mode(ssl::verify_peer);  // the stream's SSL was made before this
    X509_VERIFY_PARAM* parameters = SSL_get0_param(stream.native_handle());
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, expectedHost.c_str()) != 1) {
      SSL_set1_host(stream.native_handle(), expectedHost.c_str());
      SSL_set_tlsext_host_name(stream.native_handle(), expectedHost.c_str());
    }
    // The failed parse of a name can leave an entry in OpenSSL's per-thread error queue, where a
    // later SSL call could take it for its own failure.
    ERR_clear_error();
  }

  // Handshakes, sends "ping\n" and reads the answer line; "" and `error` set on failure.
  void exchange(std::function<void()> done) {
    stream.async_handshake(ssl::stream_base::client, [this, done](error_code e) {
      // The comma sets `error` first and then calls `done`, which reads it. Each path through
      // these callbacks calls `done` once, on failure too, so `done` means finished and not
      // succeeded.
      if (e) return error = e, done();
      asio::async_write(stream, asio::buffer(std::string_view("ping\n")), [this, done](error_code e, std::size_t) {
        if (e) return error = e, done();
        asio::async_read_until(stream, asio::dynamic_buffer(answer), "\n", [this, done](error_code e, std::size_t) {
          error = e;
          done();
        });
      });
    });
  }

  // Still tells why after a failed handshake, where `error` gives only the general failure.
  long verifyResult() { return SSL_get_verify_result(stream.native_handle()); }

  ssl::context context;
  beast::ssl_stream<beast::tcp_stream> stream;
  error_code error;
  std::string answer;
};

// One DNS name and one address, so the same certificate passes for either kind of `expectedHost`.
const std::vector<std::string> kLocalNames{"localhost", "127.0.0.1"};

TEST(TinyproxyTunnelTest, CarriesAVerifiedTLSExchangeToTheTarget) {
  if (testing::Tinyproxy::program().empty()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
  testing::CertificateAuthority authority;
  asio::io_context io;
  OneShotTLSServer server(io, authority.issue(kLocalNames));
  // The proxy tunnels only to the ports it is given, so the server must have its port before the
  // proxy starts.
  testing::Tinyproxy proxy({server.port()});
  ASSERT_TRUE(proxy.running()) << proxy.log();

  TLSClient client(io, authority.certificatePEM(), "127.0.0.1");
  // CONNECT is spoken on the plain TCP stream under the TLS one. The handshake may start only
  // after the tunnel is open, because from then on the bytes go to the target and not to the
  // proxy.
  auto& tcpStream = beast::get_lowest_layer(client.stream);
  tcpStream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()));
  tcpStream.expires_after(10s);
  std::optional<core::Status> tunnel;
  bool exchanged = false;
  asyncOpenTunnel(tcpStream, "127.0.0.1", server.port(), [&](core::Status status) {
    tunnel = std::move(status);
    if (*tunnel) client.exchange([&] { exchanged = true; });
  });
  // Returns early once no work is left. The 10 s deadline on the stream is shorter than these 20
  // s, so a stalled peer ends in an error that the callback reports.
  io.run_for(20s);

  // The optional tells a callback that did not come from one that brought a failure, which the
  // next line checks.
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(*tunnel) << tunnel->error().message() << "\n" << proxy.log();
  ASSERT_TRUE(exchanged);
  EXPECT_FALSE(client.error) << client.error.message();
  EXPECT_EQ(client.verifyResult(), X509_V_OK);
  EXPECT_EQ(client.answer, "pong: ping\n");
}

TEST(TinyproxyTunnelTest, RefusedConnectFailsCleanly) {
  if (testing::Tinyproxy::program().empty()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
  testing::Tinyproxy proxy({});  // only port 443 may be tunnelled to
  ASSERT_TRUE(proxy.running()) << proxy.log();
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()));
  stream.expires_after(10s);
  std::optional<core::Status> tunnel;
  // Nothing has to listen on 8443: the refusal comes from the proxy itself, and its status 403
  // must show in the error text.
  asyncOpenTunnel(stream, "127.0.0.1", 8443, [&](core::Status status) { tunnel = std::move(status); });
  io.run_for(20s);
  ASSERT_TRUE(tunnel);
  ASSERT_FALSE(*tunnel);
  EXPECT_TRUE(tunnel->error().is(core::ErrorKind::transport));
  EXPECT_NE(tunnel->error().message().find("403"), std::string::npos) << tunnel->error().message();
}

TEST(TinyproxyFixtureTest, StopsAndRemovesItsFolder) {
  if (testing::Tinyproxy::program().empty()) GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
  std::uint16_t port = 0;
  std::filesystem::path folder;
  {
    // The inner block ends the proxy's life before the checks, so its port and folder are copied
    // out first.
    testing::Tinyproxy proxy({});
    ASSERT_TRUE(proxy.running()) << proxy.log();
    port = proxy.port();
    folder = proxy.folder();
    EXPECT_TRUE(std::filesystem::exists(folder / "tinyproxy.conf"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  asio::io_context io;
  tcp::socket socket(io);
  error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  EXPECT_TRUE(error) << "tinyproxy still listens after the fixture ended";
}

struct VerificationCase {
  const char* name;
  // A function, since the certificate can be issued only once the test has made its authority.
  std::function<CertificateAndKey(const testing::CertificateAuthority&)> certificate;
  const char* expectedHost;
  long verifyResult;
};

TEST(TestCertificateAuthorityTest, EachBadCertificateFailsForItsOwnReason) {
  const VerificationCase cases[] = {
      {"issued, by address", [](auto& ca) { return ca.issue(kLocalNames); }, "127.0.0.1", X509_V_OK},
      {"issued, by name", [](auto& ca) { return ca.issue(kLocalNames); }, "localhost", X509_V_OK},
      {"issued, IPv6 name", [](auto& ca) { return ca.issue({"::1"}); }, "::1", X509_V_OK},
      {"issued for another name", [](auto& ca) { return ca.issue({"other.example"}); }, "localhost",
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"issued for another address", [](auto& ca) { return ca.issue({"localhost"}); }, "127.0.0.1",
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"expired", [](auto& ca) { return ca.issueExpired(kLocalNames); }, "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED},
      {"self-signed", [](auto&) { return testing::selfSignedCertificate(kLocalNames); }, "127.0.0.1",
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"unknown CA", [](auto&) { return testing::certificateFromUnknownAuthority(kLocalNames); }, "127.0.0.1",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  testing::CertificateAuthority authority;
  for (const auto& c : cases) {
    // Each case gets its own loop, server and client: the server takes one connection, and a loop
    // that has run out of work stays stopped until restarted.
    asio::io_context io;
    OneShotTLSServer server(io, c.certificate(authority));
    TLSClient client(io, authority.certificatePEM(), c.expectedHost);
    auto& tcpStream = beast::get_lowest_layer(client.stream);
    tcpStream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    tcpStream.expires_after(10s);
    bool exchanged = false;
    client.exchange([&] { exchanged = true; });
    io.run_for(20s);
    ASSERT_TRUE(exchanged) << c.name;
    EXPECT_EQ(client.verifyResult(), c.verifyResult) << c.name;
    // Both sides are booleans: the exchange must succeed exactly when the expected result is
    // X509_V_OK, so a bad certificate has to stop the handshake and not merely be noted.
    EXPECT_EQ(!client.error, c.verifyResult == X509_V_OK) << c.name << ": " << client.error.message();
    EXPECT_EQ(client.answer, c.verifyResult == X509_V_OK ? "pong: ping\n" : "") << c.name;
  }
}

}  // namespace
}  // namespace tavrin::http
