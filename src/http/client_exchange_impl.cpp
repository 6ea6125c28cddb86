#include "http/client_exchange_impl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "http/client_tls_impl.h"
#include "http/limits.h"
#include "http/proxy_tunnel.h"

namespace tavrin::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kDefaultReceiveBytes = 16 * 1024;
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

}  // namespace

bool ClientConnection::holdsUnreadBytes() {
  if (buffer.size() > 0) return true;
  if (!stream->isTls()) return false;
  // Records already taken from the socket: decrypted, buffered in OpenSSL, or still in the
  // network BIO that Asio feeds it (Asio hands over all it read, as the BIO pair has room for a
  // whole read).
  SSL* ssl = stream->tls().native_handle();
  return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

bool ClientConnection::stillOpen() {
  if (holdsUnreadBytes()) return false;
  auto& socket = stream->socket();
  error_code error;
  // Set once and kept (the event loop's operations do not mind it), which spares a system call
  // on every reuse.
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (error) return false;
  char byte;
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
  return error == asio::error::would_block;
}

struct Exchange::LoopLink {
  std::mutex mu;
  asio::io_context* io = nullptr;
};

Exchange::Exchange(asio::io_context& io, const ClientOptions& options, Route route, ClientRequest request,
                   ResponseHandlers handlers, core::Context context, Finished finished)
    : io_(io),
      options_(options),
      route_(std::move(route)),
      request_(std::move(request)),
      handlers_(std::move(handlers)),
      context_(std::move(context)),
      finished_(std::move(finished)),
      timer_(io),
      socket_(io),
      link_(std::make_shared<LoopLink>()) {
  link_->io = &io;
}

Exchange::~Exchange() {
  {
    std::lock_guard lock(link_->mu);
    link_->io = nullptr;
  }
  for (auto& lookup : lookups_) lookup.cancel();
}

void Exchange::start(std::unique_ptr<ClientConnection> idle) {
  starting_ = true;
  deadline_ = std::chrono::steady_clock::now() + options_.timeout;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](error_code error) {
    if (!error) self->stop(core::Error(describeFailure(self->request_, "timeout exceeded"), core::ErrorKind::timeout));
  });
  watchContext();
  auto head = requestHead(request_, route_);
  if (!head) {
    finish(core::fail(head.error()), false);
  } else {
    head_ = std::move(*head);
    if (idle && idle->stillOpen()) {
      connection_ = std::move(idle);
      reused_ = true;
      sendRequest();
    } else {
      connect();
    }
  }
  starting_ = false;
}

// The context may end on any thread; the exchange stops on its own.
void Exchange::watchContext() {
  std::weak_ptr<Exchange> weak = shared_from_this();
  contextWatch_ = context_.onDone([weak, link = link_] {
    std::lock_guard lock(link->mu);
    if (!link->io) return;
    asio::post(*link->io, [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto why = self->context_.err().value_or(core::Error("context canceled", core::ErrorKind::cancelled));
      self->stop(why.wrap(describeFailure(self->request_, "request ended")));
    });
  });
}

void Exchange::stop(core::Error why) {
  if (done_) return;
  finish(core::fail(std::move(why)), false);
}

void Exchange::connect() {
  const std::string& host = route_.proxyHost ? *route_.proxyHost : route_.host;
  std::uint16_t port = route_.proxyHost ? route_.proxyPort : route_.port;
  error_code error;
  auto address = asio::ip::make_address(host, error);
  if (!error) return connectTo(tcp::endpoint(address, port));
  lookUp(host, port);
}

// An address needs neither a lookup nor a race. Where no returned connection is to be waited for,
// a plain connection need not wait to be confirmed either: the request is written at once and its
// write waits until the socket turns writable, which on loopback it already is, the handshake
// having completed within connect. A connection that fails fails that write, and the failure is
// told as the connect's.
void Exchange::connectTo(const tcp::endpoint& endpoint) {
#if !defined(_WIN32)  // Windows' overlapped send fails on a connection still in progress
  if (!route_.tls && !expectReturns_) {
    error_code error;
    socket_.open(endpoint.protocol(), error);
    if (!error) socket_.non_blocking(true, error);
    if (!error && ::connect(socket_.native_handle(), endpoint.data(), endpoint.size()) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
      error.assign(errno, boost::system::system_category());
    }
    if (error) return failTransport("cannot connect", error);
    connectUnconfirmed_ = true;
    return onConnected();
  }
#endif
  connecting_ = true;
  socket_.async_connect(endpoint, [self = shared_from_this()](error_code error) {
    if (self->done_) return;
    self->connecting_ = false;
    if (self->adopted_) return self->giveSpare(error, std::move(self->socket_));
    if (error) return self->failTransport("cannot connect", error);
    self->onConnected();
  });
}

bool Exchange::adopt(std::unique_ptr<ClientConnection>& idle) {
  if (done_ || !connecting_ || adopted_ || !idle) return false;
  adopted_ = true;
  connection_ = std::move(idle);
  reused_ = true;
  sendRequest();
  return true;
}

void Exchange::giveSpare(error_code error, tcp::socket socket) {
  if (error || route_.tls || !spare_) return;
  spare_(std::make_unique<ClientConnection>(std::make_unique<ConnectionStream>(std::move(socket), nullptr)));
}

// Each family's answer joins the race as it comes, so a stalled AAAA lookup does not hold an
// IPv4 connection back. The answers come on a lookup thread and are handed to the loop.
void Exchange::lookUp(const std::string& host, std::uint16_t port) {
  connecting_ = true;
  race_ = std::make_shared<ConnectRace>(io_, port, [weak = weak_from_this()](error_code error, tcp::socket socket) {
    if (auto self = weak.lock()) self->onRaceEnded(error, std::move(socket));
  });
  lookupError_ = "no address";
  lookupsRunning_ = 2;
  constexpr AddressFamily kFamilies[] = {AddressFamily::v6, AddressFamily::v4};
  for (int i = 0; i < 2; ++i) {
    lookups_[i] = startLookup(host, kFamilies[i], [weak = weak_from_this(), link = link_](core::Result<Addresses> found) {
      std::lock_guard lock(link->mu);
      if (!link->io) return;
      asio::post(*link->io, [weak, found = std::move(found)]() mutable {
        if (auto self = weak.lock()) self->onLookup(std::move(found));
      });
    });
  }
}

void Exchange::onLookup(core::Result<Addresses> found) {
  if (done_ || !race_) return;
  --lookupsRunning_;
  if (found) {
    race_->add(*found);
  } else {
    lookupError_ = found.error().message();
  }
  if (lookupsRunning_ == 0) race_->addressesComplete();
}

void Exchange::onRaceEnded(error_code error, tcp::socket socket) {
  if (done_) return;
  connecting_ = false;
  if (adopted_) return giveSpare(error, std::move(socket));
  if (error && !race_->hadAddresses()) {
    return finish(core::fail(describeFailure(request_, "cannot resolve host: " + lookupError_), core::ErrorKind::transport),
                  false);
  }
  if (error) return failTransport("cannot connect", error);
  socket_ = std::move(socket);
  onConnected();
}

void Exchange::onConnected() {
  if (!route_.tls) {
    connection_ = std::make_unique<ClientConnection>(std::make_unique<ConnectionStream>(std::move(socket_), nullptr));
    return sendRequest();
  }
  if (route_.proxyHost) return openTunnel();
  handshake();
}

// HTTPS through a proxy: CONNECT to the origin, then TLS with the origin inside the tunnel.
void Exchange::openTunnel() {
  tunnel_.emplace(std::move(socket_));
  tunnel_->expires_at(deadline_);
  asyncOpenTunnel(*tunnel_, route_.host, route_.port, [self = shared_from_this()](core::Status opened) {
    if (self->done_) return;
    if (!opened) return self->finish(core::fail(opened.error().wrap(describeFailure(self->request_, "proxy"))), false);
    self->socket_ = self->tunnel_->release_socket();
    self->tunnel_.reset();
    self->handshake();
  });
}

void Exchange::handshake() {
  // The request follows the handshake's last flight before the server acknowledges it; unsent
  // small segments would otherwise wait for that acknowledgement. A plain request goes out in
  // one write and needs no such option.
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  auto tls = clientTlsContext(options_.trustedCertificatesPem);
  if (!tls) return finish(core::fail(tls.error().wrap(describeFailure(request_, "tls"))), false);
  auto stream = std::make_unique<ConnectionStream>(std::move(socket_), tls->get());
  if (stream->broken()) return finish(core::fail(describeFailure(request_, "cannot start tls"), core::ErrorKind::transport), false);
  if (auto bound = bindToHost(stream->tls().native_handle(), route_.host); !bound) {
    return finish(core::fail(bound.error().wrap(describeFailure(request_, "tls"))), false);
  }
  connection_ = std::make_unique<ClientConnection>(std::move(stream));
  connection_->stream->tls().async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](error_code error) {
    if (self->done_) return;
    if (!error) return self->sendRequest();
    long verified = SSL_get_verify_result(self->connection_->stream->tls().native_handle());
    if (verified != X509_V_OK) {
      std::string cause = std::string("certificate not accepted: ") + X509_verify_cert_error_string(verified);
      return self->finish(core::fail(describeFailure(self->request_, cause), core::ErrorKind::transport), false);
    }
    self->failTransport("tls handshake failed", error);
  });
}

void Exchange::sendRequest() {
  asio::async_write(*connection_->stream, asio::buffer(head_), [self = shared_from_this()](error_code error, std::size_t) {
    if (self->done_) return;
    if (error) {
      if (self->retryOnNewConnection()) return;
      return self->failTransport("cannot send request", error);
    }
    self->connectUnconfirmed_ = false;  // a connection still in progress takes no bytes
    self->readHead();
  });
}

void Exchange::readHead() {
  parser_.start();
  parser_->header_limit(kMaxClientHeadBytes);
  connection_->buffer.max_size(kMaxClientHeadBytes);
  parser_->body_limit(boost::none);  // the caller's handlers limit the body
  if (request_.method == "HEAD") parser_->skip(true);
  bhttp::async_read_header(*connection_->stream, connection_->buffer, *parser_,
                           [self = shared_from_this()](error_code error, std::size_t headBytes) {
                             if (self->done_) return;
                             if (error) {
                               if (!self->parser_->got_some() && self->retryOnNewConnection()) return;
                               return self->failTransport("cannot read reply", error);
                             }
                             // The parser limits the status line and the fields each on their own.
                             if (headBytes > kMaxClientHeadBytes) {
                               return self->failTransport("cannot read reply", bhttp::error::header_limit);
                             }
                             self->onHead();
                           });
}

void Exchange::onHead() {
  const auto& head = parser_->get();
  int status = head.result_int();
  // An interim reply (100 Continue and the like) comes before the one that answers.
  if (status == 101) {
    // Nobody asked to switch protocols: what follows is no HTTP reply.
    return finish(core::fail(describeFailure(request_, "unexpected 101 Switching Protocols"), core::ErrorKind::transport), false);
  }
  if (status >= 100 && status < 200) return readHead();
  response_.status = status;
  for (const auto& field : head) response_.headers.add(field.name_string(), field.value());
  if (handlers_.onHeaders) {
    if (auto accepted = handlers_.onHeaders(response_); !accepted) return finish(core::fail(accepted.error()), false);
  }
  if (parser_->is_done()) return finish(std::move(response_), parser_->keep_alive());
  // A short body announced by its length needs no more room than that.
  std::size_t size = options_.receiveBufferBytes > 0 ? options_.receiveBufferBytes : kDefaultReceiveBytes;
  if (auto length = parser_->content_length(); length && *length > 0 && *length < size) size = *length;
  bodyBuffer_ = std::make_unique_for_overwrite<char[]>(size);
  bodyBufferSize_ = size;
  // The parser reads as much as the connection's buffer has room for, which after the head is a
  // few hundred bytes: without room for a whole piece, a large body would arrive in tiny reads.
  // The same room holds the trailer fields, so it stays far below what the parser's field list
  // can take. Reserving raises the buffer's cap, so the cap is set after.
  auto& buffer = connection_->buffer;
  std::size_t room = std::min(size, kMaxClientReadBytes) + kMaxLineBytes;
  buffer.reserve(room);
  buffer.max_size(std::max(room, buffer.size()));  // never below what it holds
  readBody();
}

void Exchange::readBody() {
  auto& body = parser_->get().body();
  body.data = bodyBuffer_.get();
  body.size = bodyBufferSize_;
  body.more = true;
  bhttp::async_read_some(*connection_->stream, connection_->buffer, *parser_,
                         [self = shared_from_this()](error_code error, std::size_t) {
                           if (self->done_) return;
                           self->onBody(error);
                         });
}

void Exchange::onBody(error_code error) {
  if (error == bhttp::error::need_buffer) error = {};  // the piece filled the buffer
  std::size_t received = bodyBufferSize_ - parser_->get().body().size;
  if (received > 0 && handlers_.onData) {
    if (auto accepted = handlers_.onData(std::string_view(bodyBuffer_.get(), received)); !accepted) {
      return finish(core::fail(accepted.error()), false);
    }
  }
  if (error) return failTransport("cannot read reply body", error);
  if (parser_->is_done()) return finish(std::move(response_), parser_->keep_alive());
  readBody();
}

bool Exchange::retryOnNewConnection() {
  if (!reused_ || !isIdempotent(request_.method)) return false;
  reused_ = false;
  connection_.reset();
  if (std::exchange(adopted_, false) && connecting_) return true;  // its own connection carries it
  socket_ = tcp::socket(io_);
  connect();
  return true;
}

void Exchange::failTransport(std::string_view step, error_code error) {
  std::string cause(connectUnconfirmed_ ? "cannot connect" : step);
  cause += ": ";
  cause += error.message();
  finish(core::fail(describeFailure(request_, cause), core::ErrorKind::transport), false);
}

void Exchange::finish(core::Result<ClientResponse> result, bool keepConnection) {
  if (done_) return;
  done_ = true;
  {
    std::lock_guard lock(link_->mu);
    link_->io = nullptr;
  }
  contextWatch_.reset();
  error_code ignored;
  timer_.cancel();
  for (auto& lookup : lookups_) lookup.cancel();
  if (race_) race_->cancel();
  socket_.close(ignored);
  if (tunnel_) tunnel_->socket().close(ignored);
  std::unique_ptr<ClientConnection> kept;
  if (keepConnection && result && !connection_->holdsUnreadBytes()) {
    kept = std::move(connection_);
  } else if (connection_) {
    connection_->stream->socket().close(ignored);
  }
  auto finished = std::move(finished_);
  if (!starting_) return finished(std::move(result), std::move(kept));
  asio::post(io_, [finished = std::move(finished), result = std::move(result), kept = std::move(kept)]() mutable {
    finished(std::move(result), std::move(kept));
  });
}

}  // namespace tavrin::http::detail
