/*
 * Drives the HTTP server and client over real loopback sockets. RawClient gathers bytes in
 * received_ through readMore, and readReply cuts whole replies off its front, using statusOf and
 * headerOf to find where each one ends. TestServer runs the real Server around a handler, while
 * ScriptedServer and FloodServer play a server with fixed bytes for one connection on a thread of
 * their own. The servers let the system pick the port and know it before their constructors
 * return; a failure to listen aborts the test program.
 */
#include "http_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "http/listener.h"
#include "http/message.h"

namespace tavrin::http::testing {

namespace {

// Returns -1 on failure, which RawClient reports through connected().
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small writes at once instead of holding them back until earlier bytes are acknowledged.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Length of a complete chunked body starting at `from`, or npos when incomplete.
std::size_t chunkedLength(std::string_view data, std::size_t from) {
  // For "5\r\nhello\r\n0\r\n\r\n" from 0: the size line ends at 1, the data starts at 3, the next
  // size line at 10; size 0 moves `at` to 13, where the closing line break is found, and the
  // result is 15.
  std::size_t at = from;
  for (;;) {
    auto lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::string_view::npos;
    // Sizes are hexadecimal, so "10" means 16 bytes. Parsing stops at the first other character,
    // which skips a chunk extension after ";".
    std::size_t size = std::strtoull(std::string(data.substr(at, lineEnd - at)).c_str(), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) {
      auto end = data.find("\r\n", at);  // no trailers in these tests
      return end == std::string_view::npos ? std::string_view::npos : end + 2 - from;
    }
    // The 2 counts the line break that follows the chunk's data.
    if (data.size() < at + size + 2) return std::string_view::npos;
    at += size + 2;
  }
}

}  // namespace

RawClient::RawClient(int port) : fd_(connectLoopback(port)) {}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor call close() again after a test has done so.
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A send may take only part of the bytes, hence the loop.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Does at most one recv. False means that the time ran out or the connection ended; callers tell
// the two apart by peerClosed_.
bool RawClient::readMore(std::chrono::steady_clock::time_point until) {
  if (peerClosed_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Also keeps a negative timeout from poll, which would wait without limit. Less than a
  // millisecond left rounds to 0 and counts as passed.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  // A receive error, such as a reset, counts as a close too.
  if (n <= 0) {
    peerClosed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool RawClient::readUntil(std::string_view marker, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (received_.find(marker) == std::string::npos) {
    if (!readMore(until)) return received_.find(marker) != std::string::npos;
  }
  return true;
}

// Each round works out the framing afresh from received_, because reading more may move its text
// and leave old views dangling.
std::string RawClient::readReply(std::chrono::milliseconds limit, bool headOnly) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto headEnd = received_.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string_view head(received_.data(), headEnd + 4);
      int status = statusOf(head);
      // npos stands for a reply that is not complete yet.
      std::size_t total = std::string::npos;
      auto length = headerOf(head, "Content-Length");
      // These replies end with their head whatever Content-Length says, so this test comes before
      // the framing headers.
      if (headOnly || status < 200 || status == 204 || status == 304) {
        total = head.size();
      } else if (lower(headerOf(head, "Transfer-Encoding")) == "chunked") {
        auto bodyLength = chunkedLength(received_, head.size());
        if (bodyLength != std::string::npos) total = head.size() + bodyLength;
      } else if (!length.empty()) {
        // With a head of 40 bytes and Content-Length 10 the total is 50; with 45 received the
        // reply is still incomplete.
        total = head.size() + std::stoull(length);
        if (received_.size() < total) total = std::string::npos;
      } else if (peerClosed_) {
        total = received_.size();
      }
      if (total != std::string::npos) {
        std::string reply = received_.substr(0, total);
        // Bytes of the next pipelined reply stay at the front for the next call.
        received_.erase(0, total);
        return reply;
      }
    }
    if (!readMore(until)) {
      // readMore may have noticed the close only now, after this round treated the connection as
      // open. One more round sees peerClosed_ and takes everything received as the reply; a body
      // cut short of its announced length gives an empty result instead.
      if (peerClosed_ && headEnd != std::string::npos && headerOf(received_, "Content-Length").empty() &&
          lower(headerOf(received_, "Transfer-Encoding")) != "chunked") {
        continue;  // a body that ends with the connection
      }
      return {};
    }
  }
}

bool RawClient::waitClosed(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!peerClosed_) {
    // A false readMore with the peer still open means that the limit passed. Bytes read on the way
    // stay in received_.
    if (!readMore(until) && !peerClosed_) return false;
  }
  return true;
}

int statusOf(std::string_view reply) {
  // "HTTP/1.1 " takes 9 characters and the code 3, so anything under 12 holds no full status.
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12) return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

std::string headerOf(std::string_view reply, std::string_view name) {
  auto headEnd = reply.find("\r\n\r\n");
  std::string_view head = reply.substr(0, headEnd);
  // `at` stays on the line break before the line being looked at, so the search starts past the
  // status line. The first field with a matching name wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at < head.size()) {
    auto next = head.find("\r\n", at + 2);
    auto line = head.substr(at + 2, (next == std::string_view::npos ? head.size() : next) - at - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = next;
  }
  return {};
}

// Incomplete chunked text gives what could be decoded so far, and a text without a blank line
// gives "".
std::string bodyOf(std::string_view reply) {
  auto headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return {};
  std::string_view body = reply.substr(headEnd + 4);
  if (lower(headerOf(reply, "Transfer-Encoding")) != "chunked") return std::string(body);
  std::string decoded;
  std::size_t at = 0;
  for (;;) {
    auto lineEnd = body.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return decoded;
    std::size_t size = std::strtoull(std::string(body.substr(at, lineEnd - at)).c_str(), nullptr, 16);
    if (size == 0) return decoded;
    decoded.append(body.substr(lineEnd + 2, size));
    at = lineEnd + 2 + size + 2;
  }
}

TestServer::TestServer(HandlerFunc handler, ServerLimits limits, SSL_CTX* tls) : handler_(std::move(handler)) {
  // The server refers to the member, not to the moved-from parameter, so the handler lives as long
  // as this object.
  start(handler_, limits, tls);
}

TestServer::TestServer(Handler& handler, ServerLimits limits, SSL_CTX* tls) { start(handler, limits, tls); }

void TestServer::start(Handler& handler, ServerLimits limits, SSL_CTX* tls) {
  server_ = std::make_unique<Server>(handler, limits);
  auto listener = listenTCP("127.0.0.1", "0");
  if (!listener) std::abort();
  port_ = listener->port();
  if (!server_->serve(std::move(*listener), tls)) std::abort();
}

// The server goes first, while handler_ still exists for requests that may be using it.
TestServer::~TestServer() { server_.reset(); }

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

ServerLimits fastLimits() {
  ServerLimits limits;
  // The header and idle limits are short enough for a test to wait them out; the 5000 ms ones
  // outlast RawClient's default wait of 3000 ms.
  limits.readHeaderTimeout = 300ms;
  limits.readTimeout = 5000ms;
  limits.writeTimeout = 5000ms;
  limits.idleTimeout = 300ms;
  return limits;
}

SSL_CTX* makeTestTlsContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // Versions count from 0, so 2 is X.509 version 3, which extensions need.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate's own key signs it below.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
  // Clients match an IP address against this extension, not against the common name.
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    // The certificate takes a copy, so the extension is freed here.
    X509_add_ext(certificate, san, -1);
    X509_EXTENSION_free(san);
  }
  // The signature covers all the fields above, so it has to come after them.
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  // The context holds its own references to the certificate and key.
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

namespace {

// The request head on `peer`; false when the peer went away first.
bool readRequestHead(int peer) {
  std::string request;
  char buffer[4096];
  // The head may arrive in several pieces; whatever comes along after it is read and dropped.
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedServer::ScriptedServer(std::string reply, bool stayOpen) {
  auto listener = listenTCP("127.0.0.1", "0");
  if (!listener) std::abort();
  port_ = listener->port();
  // Takes the socket out of the local listener, which would otherwise close it at the end of the
  // constructor.
  listenFd_ = listener->release();
  thread_ = std::thread([fd = listenFd_, reply = std::move(reply), stayOpen] {
    int peer = ::accept(fd, nullptr, nullptr);
    if (peer < 0) return;
    readRequestHead(peer);
    ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Closes only the sending side: the client sees the reply end while this thread can still
    // read.
    if (!stayOpen) ::shutdown(peer, SHUT_WR);
    char buffer[4096];
    // Reads on until the client closes, since closing with unread bytes can reset the connection
    // and cost the client the reply.
    while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(peer);
  });
}

ScriptedServer::~ScriptedServer() {
  ::shutdown(listenFd_, SHUT_RDWR);  // ends an accept that never got a client
  // An accepted connection ends only when the client closes it, so the client must let go before
  // this destructor can finish.
  thread_.join();
  ::close(listenFd_);
}

FloodServer::FloodServer(std::string head, std::string filler) {
  auto listener = listenTCP("127.0.0.1", "0");
  if (!listener) std::abort();
  port_ = listener->port();
  listenFd_ = listener->release();
  thread_ = std::thread([fd = listenFd_, head = std::move(head), filler = std::move(filler)] {
    int peer = ::accept(fd, nullptr, nullptr);
    if (peer < 0) return;
    if (readRequestHead(peer) && ::send(peer, head.data(), head.size(), MSG_NOSIGNAL) >= 0) {
      // Blocks while the client reads nothing and the socket buffers are full; once the client is
      // gone, send fails and the loop ends.
      while (::send(peer, filler.data(), filler.size(), MSG_NOSIGNAL) >= 0) {
      }
    }
    ::close(peer);
  });
}

FloodServer::~FloodServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  // As with ScriptedServer, this waits for a connected client to leave.
  thread_.join();
  ::close(listenFd_);
}

}  // namespace tavrin::http::testing
