#include "http/session_impl.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <future>
#include <limits>

#include "core/log.h"
#include "http/exchange_impl.h"
#include "http/limits.h"
#include "http/request_framing.h"
#include "platform/socket.h"

namespace tavrin::http::detail {

namespace {

constexpr std::size_t kReadChunk = kServerReadBytes;
// How long a closing connection keeps reading, so that unread client bytes do not turn the
// close into a reset that destroys the last reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A client that floods a closing connection gets its reset sooner.
constexpr std::size_t kMaxLingerBytes = 256 * 1024;

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session: connection phases on the I/O thread

void Session::start() {
  acceptedAt_ = SteadyClock::now();
  error_code error;
  auto& socket = stream_.socket();
  socket.set_option(tcp::no_delay(true), error);
  auto remote = socket.remote_endpoint(error);
  if (!error) peer_ = formatEndpoint(remote);
  auto local = socket.local_endpoint(error);
  if (!error) local_ = formatEndpoint(local);
  if (error || stream_.broken()) return closeNow();

  if (!stream_.isTls()) return waitForRequest();
  phase_ = Phase::handshake;
  armRead(acceptedAt_ + server_.limits.handshakeTimeout, ReadExpiry::close);
  stream_.tls().async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code error) {
    if (self->phase_ != Phase::handshake) return;
    if (error) return self->closeNow();
    self->waitForRequest();
  });
}

// Until its first byte, a request is awaited as on a kept-alive connection: a browser may open
// the connection, and send only once the player has answered its permission prompt.
void Session::waitForRequest() {
  if (buffer_.size() > 0) {
    if (watching_) return stopWatchThen([](Session& session) { session.waitForRequest(); });
    return beginRequest(SteadyClock::now());  // the next request is already here
  }
  phase_ = Phase::idle;
  armRead(SteadyClock::now() + server_.limits.idleTimeout, ReadExpiry::close);
  if (!watching_) startWatch();
}

void Session::beginRequest(SteadyClock::time_point start) {
  phase_ = Phase::header;
  requestStart_ = start;
  scanned_ = 0;
  // A header already received needs no deadline; dispatch sets the request's own.
  if (auto length = findHeaderEnd()) return onHeader(*length);
  const auto& limits = server_.limits;
  armRead(start + std::min(limits.readHeaderTimeout, limits.readTimeout), ReadExpiry::close);
  readHeader();
}

std::optional<std::size_t> Session::findHeaderEnd() {
  // Blank lines before a request line are allowed and skipped.
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (data.starts_with("\r\n")) {
      buffer_.consume(2);
      scanned_ = 0;
      continue;
    }
    auto window = data.substr(0, std::min(data.size(), server_.limits.maxHeaderBytes));
    auto end = window.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    scanned_ = window.size();
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
  }
}

void Session::readHeader() {
  if (auto length = findHeaderEnd()) return onHeader(*length);
  if (buffer_.size() >= server_.limits.maxHeaderBytes) return replyAndClose(431);
  afterPendingRead([self = shared_from_this()](error_code error) {
    if (self->phase_ != Phase::header) return;
    if (error) return self->closeNow();  // timed out, reset, or the client left mid-header
    self->readHeader();
  });
}

void Session::onHeader(std::size_t length) {
  parser_.start();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(length + 1, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(boost::none);  // handlers apply their own limits while streaming
  error_code error;
  std::size_t used = 0;
  try {
    while (!error && !parser_->is_header_done() && used < length) {
      used += parser_->put(asio::buffer(static_cast<const char*>(buffer_.data().data()) + used, length - used), error);
    }
  } catch (const std::exception&) {
    error = bhttp::error::bad_field;  // the header limit keeps every field far below the parser's own
  }
  if (error || !parser_->is_header_done()) return replyAndClose(400);
  buffer_.consume(used);

  auto& message = parser_->get();  // the parser accepts HTTP/1.0 and HTTP/1.1 only

  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::optional<std::string> authority;  // of an absolute-form target
  if (!request.target.starts_with('/')) {
    auto absolute = parseAbsoluteTarget(request.target);
    if (!absolute || absolute->scheme != (stream_.isTls() ? "https" : "http")) return replyAndClose(400);
    authority = std::move(absolute->authority);
    request.target = std::move(absolute->originForm);
  }
  auto target = parseTarget(request.target);
  if (!target) return replyAndClose(400);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  for (const auto& field : message) request.headers.add(field.name_string(), field.value());

  RequestFacts facts;
  facts.http11 = message.version() == 11;
  auto hosts = request.headers.values("Host");
  if (hosts.size() > 1 || (facts.http11 && hosts.empty())) return replyAndClose(400);
  request.host = hosts.empty() ? std::string() : hosts.front();
  if (authority) {
    // The target names the host itself; a Host header naming another would leave the host checks
    // looking at one name while the request meant the other.
    if (!hosts.empty() && !equalsIgnoreCase(hosts.front(), *authority)) return replyAndClose(400);
    request.host = std::move(*authority);
  }

  if (int refusal = framingRefusal(request, facts)) return replyAndClose(refusal);

  facts.bodyDone = parser_->is_done();
  auto expect = request.headers.get("Expect");
  if (!expect.empty()) {
    if (!equalsIgnoreCase(expect, "100-continue")) return replyAndClose(417);
    facts.expectContinue = facts.http11 && !facts.bodyDone;
  }
  facts.head = request.method == "HEAD";
  facts.keepAliveAsked = parser_->keep_alive();
  if (auto length = parser_->content_length()) {
    facts.contentLength = *length;
  } else if (!parser_->chunked()) {
    facts.contentLength = 0;
  }
  request.contentLength = facts.contentLength;
  request.peerAddress = peer_;
  request.localAddress = local_;
  request.tls = stream_.isTls();
  dispatch(std::move(request), facts);
}

// The body's framing and the Host field, which the host checks against DNS rebinding rely on.
int Session::framingRefusal(const Request& request, const RequestFacts& facts) {
  bool hasContentLength = request.headers.has("Content-Length");
  auto codings = request.headers.values("Transfer-Encoding");
  if (int refusal = transferEncodingRefusal(codings, facts.http11, hasContentLength)) return refusal;
  if (!codings.empty() && !parser_->chunked()) return 400;  // framed otherwise by the parser: never guess
  if (!request.host.empty() && !hostOfHostField(request.host)) return 400;
  return 0;
}

void Session::dispatch(Request request, RequestFacts facts) {
  phase_ = Phase::handler;
  clientGone_ = false;
  requestCancel_ = std::make_shared<core::CancelSource>(server_.closing.context());
  request.context = requestCancel_->context();
  auto exchange = std::make_unique<ServerExchange>(shared_from_this(), std::move(request), facts);
  // The handler starts first: what follows only concerns this thread, whose posts the worker awaits.
  if (!facts.bodyDone || !ServerExchange::offerDeferred(exchange)) {
    server_.workers.submit([exchange = std::move(exchange)]() mutable { ServerExchange::run(std::move(exchange)); });
  }
  if (facts.bodyDone) {
    onBodyFinished();
  } else {
    armRead(SteadyClock::now() + server_.limits.readTimeout, ReadExpiry::stopReading);
  }
  armWrite(SteadyClock::now() + server_.limits.writeTimeout);
}

void Session::handlerFinished(std::shared_ptr<Session> session, std::string lastBytes, bool keepAlive) {
  if (!session->sendDirect(lastBytes)) {
    lastBytes.clear();
    keepAlive = false;
  }
  auto executor = session->stream_.get_executor();
  // The I/O thread takes the worker's reference, so the connection ends there.
  asio::post(executor, [session = std::move(session), lastBytes = std::move(lastBytes), keepAlive]() mutable {
    session->sendLastBytes(std::move(lastBytes), keepAlive);
  });
}

void Session::sendLastBytes(std::string lastBytes, bool keepAlive) {
  if (lastBytes.empty() || phase_ != Phase::handler) return onHandlerFinished(keepAlive);
  auto bytes = std::make_shared<std::string>(std::move(lastBytes));
  asio::async_write(stream_, asio::buffer(*bytes), [self = shared_from_this(), bytes, keepAlive](error_code error, std::size_t) {
    self->onHandlerFinished(keepAlive && !error);
  });
}

void Session::onHandlerFinished(bool keepAlive) {
  if (requestCancel_) {
    requestCancel_->cancel();
    requestCancel_.reset();
  }
  parser_.reset();
  if (phase_ != Phase::handler) return;  // closed while the handler ran
  disarmWrite();
  disarmRead();
  if (!keepAlive || clientGone_ || readTimedOut_ || server_.state() != ServerState::serving) return closeGracefully();
  waitForRequest();
}

void Session::onBodyFinished() {
  disarmRead();
  // Watch for the client going away while the handler works; bytes that arrive are the next
  // request and stay in the buffer.
  if (!watching_ && buffer_.size() < server_.limits.maxHeaderBytes) startWatch();
}

void Session::startWatch() {
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code error, std::size_t n) {
    self->onWatchRead(error, n);
  });
}

// Every read of the connection goes through here, so that a read never starts while the watch's
// own is pending: it waits for that one to end and takes what it brought.
void Session::afterPendingRead(std::function<void(error_code)> then) {
  if (watching_) {
    afterWatch_ = std::move(then);
    return;
  }
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this(), then = std::move(then)](error_code error, std::size_t n) {
    self->buffer_.commit(n);
    then(error);
  });
}

// The buffer may change only while no read fills it: the watch is cancelled, and `then` runs once
// it has ended, with whatever it brought.
void Session::stopWatchThen(void (*then)(Session&)) {
  afterWatch_ = [self = shared_from_this(), then](error_code error) {
    if (self->phase_ == Phase::closed) return;
    if (error && error != asio::error::operation_aborted) return self->closeNow();
    then(*self);
  };
  error_code ignored;
  stream_.socket().cancel(ignored);
}

void Session::onWatchRead(error_code error, std::size_t bytes) {
  watching_ = false;
  buffer_.commit(bytes);
  if (afterWatch_) return std::exchange(afterWatch_, nullptr)(error);
  switch (phase_) {
    case Phase::handler:
      if (error) {
        clientGone_ = true;
        if (requestCancel_) requestCancel_->cancel();
        return;
      }
      // Bytes of the next request stay for later; the watch goes on while they fit a head.
      if (parser_ && parser_->is_done() && buffer_.size() < server_.limits.maxHeaderBytes) startWatch();
      return;
    case Phase::idle:
      if (error) return closeNow();
      return beginRequest(SteadyClock::now());
    case Phase::closing:
      lingered_ += buffer_.size();
      buffer_.consume(buffer_.size());
      if (error || lingered_ > kMaxLingerBytes) return closeNow();
      return startWatch();
    default:
      return;
  }
}

void Session::replyAndClose(int status) {
  phase_ = Phase::replying;
  disarmRead();
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  errorReply_ = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  armWrite(SteadyClock::now() + server_.limits.writeTimeout);
  asio::async_write(stream_, asio::buffer(errorReply_), [self = shared_from_this()](error_code error, std::size_t) {
    if (self->phase_ != Phase::replying) return;
    if (error) return self->closeNow();
    self->closeGracefully();
  });
}

void Session::closeGracefully() {
  if (phase_ == Phase::closing || phase_ == Phase::closed) return;
  phase_ = Phase::closing;
  disarmWrite();
  error_code error;
  stream_.socket().shutdown(tcp::socket::shutdown_send, error);
  if (error) return closeNow();
  armRead(SteadyClock::now() + kLingerTime, ReadExpiry::close);
  if (!watching_) startWatch();
}

void Session::closeNow() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  disarmRead();
  disarmWrite();
  if (requestCancel_) requestCancel_->cancel();
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  std::lock_guard lock(descriptorMu_);
  descriptorOpen_ = false;
  stream_.socket().close(ignored);
}

void Session::armRead(SteadyClock::time_point when, ReadExpiry expiry) {
  readExpiry_ = expiry;
  auto generation = ++readGeneration_;
  readTimer_.expires_at(when);
  readTimer_.async_wait([self = shared_from_this(), generation](error_code error) {
    if (error || generation != self->readGeneration_) return;
    if (self->readExpiry_ == ReadExpiry::close) return self->closeNow();
    // The request's time is up: reads fail from now on, the reply may still go out.
    self->readTimedOut_ = true;
    error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_receive, ignored);
  });
}

void Session::disarmRead() {
  ++readGeneration_;
  readTimer_.cancel();
}

void Session::armWrite(SteadyClock::time_point when) {
  auto generation = ++writeGeneration_;
  writeTimer_.expires_at(when);
  writeTimer_.async_wait([self = shared_from_this(), generation](error_code error) {
    if (error || generation != self->writeGeneration_) return;
    self->closeNow();
  });
}

void Session::disarmWrite() {
  ++writeGeneration_;
  writeTimer_.cancel();
}

}  // namespace tavrin::http::detail
