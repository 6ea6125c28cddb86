/*
 * Gives the pairing tests a small blocking HTTP client and a checker for the pairing certificate.
 * A request is built as text, sent over a fresh Connection, read until the peer closes and then
 * split into status, headers and body. Plain and TLS traffic share that path, and a null SSL
 * pointer selects the plain calls. Connection failures come back as values, while the certificate
 * checker reports through gtest expectations.
 */
#include "pairing_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

namespace tavrin::pairing::testing {

// The BIO reads straight from the bytes of `pem` without copying them, so it is freed before
// returning. Text that does not parse gives a null pointer; otherwise the caller owns the
// certificate.
X509Ptr parseCertificatePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

std::int64_t unixTime(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return -1;
  // timegm reads the fields as UTC, as certificate times are; mktime would shift them by the local
  // time zone.
  return timegm(&tm);
}

namespace {

std::string nameEntry(X509_NAME* name, int nid) {
  char text[256] = {};
  // A missing entry gives a negative length and so an empty string. Text over 255 bytes is cut to
  // fit the buffer.
  if (X509_NAME_get_text_by_NID(name, nid, text, sizeof text) < 0) return {};
  return text;
}

}  // namespace

// A failed ASSERT leaves only this function, and the calling test carries on after it.
void expectPairingCertificate(X509* certificate, const std::vector<std::string>& ips) {
  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  EXPECT_EQ(nameEntry(X509_get_subject_name(certificate), NID_commonName), "Tavrin Bridge");
  EXPECT_EQ(nameEntry(X509_get_subject_name(certificate), NID_organizationName), "Tavrin Bridge");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);

  // The conversion allocates a new number that has to be freed here. The checks before BN_free are
  // EXPECTs, which do not return early and so cannot skip it.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // The get0 call lends the certificate's own key, so it must not be freed.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[64] = {};
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(certificate, key), 1) << "self-signed";
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);

  // The whole bit mask is compared, so a further usage bit fails as well. OpenSSL reports a
  // missing extension as all bits set, which also fails.
  EXPECT_EQ(X509_get_key_usage(certificate), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(certificate), 0);
  int critical = -1;
  // X509_check_ca gives 0 for a certificate without this extension too, so its presence is checked
  // separately. The decoded structure is a copy that the caller frees.
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr) << "basic constraints present";
  EXPECT_FALSE(constraints->ca);
  BASIC_CONSTRAINTS_free(constraints);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    EXPECT_EQ(name->type, GEN_IPADD) << "only IP addresses, no DNS names";
    if (name->type != GEN_IPADD) continue;
    ASSERT_EQ(ASN1_STRING_length(name->d.iPAddress), 4);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
    found.emplace_back(text);
  }
  GENERAL_NAMES_free(names);
  // Comparing the vectors makes a missing, extra, repeated or reordered address fail.
  EXPECT_EQ(found, ips);
}

namespace {

// Returns a connected socket that the caller must close, or -1. `ip` has to be dotted IPv4 text,
// as no name is looked up. The 10 s timeouts keep a silent server from hanging the test.
int connectTo(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain or TLS connection that closes itself.
class Connection {
 public:
  Connection(const std::string& ip, int port, const TLSOptions& tls) : fd_(connectTo(ip, port)) {
    // Without TLS, or without a socket, ssl_ stays null; ready() then depends on the socket alone.
    if (fd_ < 0 || !tls.enabled) return;
    context_ = SSL_CTX_new(TLS_client_method());
    // Level 0 lets the client offer old versions, so that the server is the one refusing them.
    SSL_CTX_set_cipher_list(context_, "DEFAULT:@SECLEVEL=0");
    if (tls.minVersion) SSL_CTX_set_min_proto_version(context_, tls.minVersion);
    if (tls.maxVersion) SSL_CTX_set_max_proto_version(context_, tls.maxVersion);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    // No verify mode is set, and an OpenSSL client then completes the handshake with a self-signed
    // certificate.
    handshakeOK_ = SSL_connect(ssl_) == 1;
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and it is
    // closed here, after the SSL object is gone.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return fd_ >= 0 && (ssl_ == nullptr || handshakeOK_); }
  SSL* ssl() const { return ssl_; }

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    // One call may take only part of the bytes, so the loop goes on from `sent` until all are
    // handed over.
    while (sent < bytes.size()) {
      long n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                    : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string receiveAll() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      long n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
      // A close, an error and a timeout all end the loop alike. What arrived so far is returned,
      // and parseReply decides whether it holds a full header.
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

 private:
  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshakeOK_ = false;
};

// Joins the chunks of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, five
// bytes are copied from offset 3, and 1 + 2 + 5 + 2 = 10 bytes are dropped; the zero chunk then
// stops the loop. A size that is not hexadecimal makes stoul throw.
std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    auto lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) break;
    std::size_t size = std::stoul(std::string(body.substr(0, lineEnd)), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(lineEnd + 2, size));
    // The minimum keeps a body cut off inside a chunk from being trimmed past its end.
    body.remove_prefix(std::min(body.size(), lineEnd + 2 + size + 2));
  }
  return out;
}

Reply parseReply(const std::string& raw) {
  Reply reply;
  auto headerEnd = raw.find("\r\n\r\n");
  // Twelve bytes are the length of "HTTP/1.1 200", which the fixed offsets of the status code
  // below rely on.
  if (headerEnd == std::string::npos || raw.size() < 12) {
    reply.error = "no complete reply: " + raw;
    return reply;
  }
  reply.status = std::stoi(raw.substr(9, 3));
  std::string_view head(raw.data(), headerEnd);
  // Drops the status line. With no headers after it there is no line break left in `head`, and all
  // of it goes.
  head.remove_prefix(std::min(head.size(), head.find("\r\n") == std::string_view::npos ? head.size()
                                                                                         : head.find("\r\n") + 2));
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.add(line.substr(0, colon), value);
    }
    // `head` ends before the blank line, so the last header has no line break of its own and is
    // handled before leaving.
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  std::string body = raw.substr(headerEnd + 4);
  reply.body = http::equalsIgnoreCase(reply.headers.get("Transfer-Encoding"), "chunked") ? dechunk(body) : body;
  return reply;
}

}  // namespace

Reply exchange(const std::string& ip, int port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
               const TLSOptions& tls) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool hostGiven = false;
  for (const auto& [name, value] : headers) {
    hostGiven = hostGiven || http::equalsIgnoreCase(name, "Host");
    request += name + ": " + value + "\r\n";
  }
  if (!hostGiven) request += "Host: " + ip + ":" + std::to_string(port) + "\r\n";
  // A POST with an empty body still states "Content-Length: 0", while other methods send the
  // header only with a body.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  return exchangeRaw(ip, port, request, tls);
}

Reply exchangeRaw(const std::string& ip, int port, const std::string& raw, const TLSOptions& tls) {
  Connection connection(ip, port, tls);
  if (!connection.ready()) return Reply{0, {}, {}, "connection failed"};
  if (!connection.send(raw)) return Reply{0, {}, {}, "send failed"};
  return parseReply(connection.receiveAll());
}

TLSHandshake handshake(const std::string& ip, int port, int minVersion, int maxVersion) {
  Connection connection(ip, port, TLSOptions{true, minVersion, maxVersion});
  TLSHandshake result;
  if (!connection.ready()) return result;
  result.connected = true;
  result.version = SSL_version(connection.ssl());
  // The get1 call takes a reference of its own, so the certificate outlives the connection, which
  // is freed on return.
  result.peerCertificate.reset(SSL_get1_peer_certificate(connection.ssl()));
  return result;
}

}  // namespace tavrin::pairing::testing
