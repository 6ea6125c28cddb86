#include "http/server.h"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/async_client.h"
#include "http/connection_stream_impl.h"
#include "http/event_loop.h"
#include "http/worker_pool_impl.h"
#include "platform/calendar.h"
#include "platform/socket.h"

namespace tavrin::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::ConnectionStream;
using detail::WorkerPool;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
// A reply that ends within this many bytes goes out in one piece with a Content-Length;
// longer ones are sent as they are written.
constexpr std::size_t kReplyBufferBytes = 4096;
// Unread request body that is discarded after a reply so that the connection can be reused.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection keeps reading, so that unread client bytes do not turn the
// close into a reset that destroys the last reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kServerClosed = "http: Server closed";

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  platform::utcCalendar(now, utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// Line breaks in a reply header value would let it write further headers.
std::string headerValueText(std::string_view value) {
  std::string text(value);
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::optional<std::uint64_t> parseContentLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string hexSize(std::size_t size) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx\r\n", size);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The server's shared state

class Session;
class Acceptor;

enum class ServerState { serving, shuttingDown, closed };

class ServerCore {
 public:
  ServerCore(Handler& handler, ServerLimits limits)
      : handler(handler), limits(limits), work_(asio::make_work_guard(io)) {
    ioThread_ = std::thread([this] { io.run(); });
  }

  Handler& handler;
  const ServerLimits limits;
  asio::io_context io{1};
  EventLoop loop{io};
  WorkerPool workers;
  core::CancelSource closing;  // the parent of every request's context

  ServerState state() const { return state_.load(); }

  core::Status serve(Listener listener, SSL_CTX* tls);
  core::Status wait();
  void shutdown(SteadyClock::time_point deadline);
  void close();
  void join();  // ends every thread; after close

  // Connection bookkeeping; Session calls these.
  void sessionStarted(Session* session, std::weak_ptr<Session> weak);
  void sessionEnded(Session* session);
  std::size_t openConnections() const { return open_.load(); }
  bool atConnectionCap() const { return open_.load() >= limits.maxConnections; }

  // Acceptor calls these on the I/O thread.
  void startSession(tcp::socket socket, const std::shared_ptr<SSL_CTX>& tls);
  void acceptFailed(core::Error error);

 private:
  bool leaveServing(ServerState next);
  std::vector<std::shared_ptr<Session>> liveSessions();
  void closeAcceptors();          // I/O thread
  void closeEverything();         // I/O thread
  void resumeAccepting();         // I/O thread

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread ioThread_;

  std::mutex stateMu_;
  std::condition_variable stateChanged_;
  std::atomic<ServerState> state_{ServerState::serving};
  std::optional<core::Error> failure_;

  std::vector<std::shared_ptr<Acceptor>> acceptors_;  // I/O thread only
  std::unique_ptr<asio::steady_timer> deadline_;      // I/O thread only

  std::mutex sessionsMu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<std::size_t> open_{0};
};

// ---------------------------------------------------------------------------------------------
// One connection: waits for request headers without holding a thread, then hands each request
// to a worker thread, which reads the body and writes the reply through blocking calls that the
// I/O thread carries out.

struct IoResult {
  error_code error;
  std::size_t bytes = 0;
  bool bodyDone = false;
};

// What a request's worker needs to know about the request besides the Request itself.
struct RequestFacts {
  bool head = false;
  bool http11 = true;
  bool keepAliveAsked = true;
  bool expectContinue = false;
  bool bodyDone = false;
  std::optional<std::uint64_t> contentLength;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, tcp::socket socket, SSL_CTX* tls)
      : server_(server), stream_(std::move(socket), tls), readTimer_(server.io), writeTimer_(server.io) {}
  ~Session() { server_.sessionEnded(this); }

  // I/O thread.
  void start();
  void closeNow();
  void closeIfIdle() {
    if (phase_ == Phase::idle) closeNow();
  }

  // Worker thread; each blocks until the I/O thread has carried it out.
  IoResult readBodySome(char* buffer, std::size_t size);
  bool send(const std::vector<asio::const_buffer>& buffers);
  // Called once by the worker when the handler is done. The I/O thread sends the reply's last
  // bytes, so the worker need not wait for them.
  static void handlerFinished(std::shared_ptr<Session> session, std::string lastBytes, bool keepAlive);

  ServerCore& server() { return server_; }

 private:
  enum class Phase { handshake, header, handler, idle, replying, closing, closed };
  enum class ReadExpiry { close, stopReading };

  void beginRequest(SteadyClock::time_point start);
  void readHeader();
  std::optional<std::size_t> findHeaderEnd();
  void onHeader(std::size_t length);
  void dispatch(Request request, RequestFacts facts);
  void onHandlerFinished(bool keepAlive);
  void sendLastBytes(std::string lastBytes, bool keepAlive);
  bool sendDirect(std::string& bytes);
  void onBodyFinished();
  void startWatch();
  void onWatchRead(error_code error, std::size_t bytes);
  void replyAndClose(int status);
  void closeGracefully();

  void armRead(SteadyClock::time_point when, ReadExpiry expiry);
  void disarmRead();
  void armWrite(SteadyClock::time_point when);
  void disarmWrite();

  template <class Start>
  IoResult runBlocking(Start start);

  ServerCore& server_;
  ConnectionStream stream_;
  boost::beast::flat_buffer buffer_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  unsigned long readGeneration_ = 0;
  unsigned long writeGeneration_ = 0;
  ReadExpiry readExpiry_ = ReadExpiry::close;

  Phase phase_ = Phase::header;
  SteadyClock::time_point acceptedAt_;
  SteadyClock::time_point requestStart_;
  std::size_t scanned_ = 0;  // header bytes already searched for the blank line
  std::string peer_;
  std::string local_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<core::CancelSource> requestCancel_;
  std::string errorReply_;
  bool watching_ = false;     // a read is pending that only looks for the client going away
  bool clientGone_ = false;
  bool readTimedOut_ = false;
  // Guards the descriptor's life against a worker sending on it directly.
  std::mutex descriptorMu_;
  bool descriptorOpen_ = true;
};

// ---------------------------------------------------------------------------------------------
// The worker's side of one request: the body reader and the response writer.

class Exchange;

class SessionBody : public BodyReader {
 public:
  explicit SessionBody(Exchange* exchange) : exchange_(exchange) {}
  core::Result<std::size_t> read(char* buffer, std::size_t size) override;
  void detach() { exchange_ = nullptr; }

 private:
  Exchange* exchange_;
};

class SessionResponse : public ResponseWriter {
 public:
  explicit SessionResponse(Exchange& exchange) : exchange_(exchange) {}

  Headers& header() override { return pending_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  bool headerWritten() const override { return written_; }

  bool headSent() const { return headSent_; }

  struct LastBytes {
    std::string bytes;       // what is still to be sent
    bool keepAlive = false;  // once sent, the connection may carry another request
  };
  LastBytes finish();
  void abandon() { failed_ = true; }
  // Holds the whole reply until finish, so that writing never waits for the connection.
  void bufferWholeReply(bool whole) { bufferWhole_ = whole; }

 private:
  enum class Framing { none, length, chunked, untilClose };

  // The wire form of what is buffered plus `more`. The buffers point into this object, so it stays put.
  struct Framed {
    std::string head;
    std::string chunkSizes[2];
    std::vector<asio::const_buffer> buffers;
  };
  void frame(std::string_view more, bool finishing, Framed& out);
  bool flush(std::string_view more);
  std::string headText(bool finishing);

  Exchange& exchange_;
  Headers pending_;
  Headers sent_;
  int status_ = 200;
  bool written_ = false;
  bool headSent_ = false;
  bool failed_ = false;
  bool closeAfter_ = false;
  bool bufferWhole_ = false;
  Framing framing_ = Framing::none;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t bodyBytes_ = 0;  // what the handler wrote, also for HEAD
  std::string buffer_;
};

class Exchange {
 public:
  Exchange(std::shared_ptr<Session> session, Request request, RequestFacts facts)
      : session_(std::move(session)), request_(std::move(request)), facts_(facts), response_(*this),
        body_(std::make_shared<SessionBody>(this)), bodyDone_(facts.bodyDone) {
    request_.body = body_;
  }

  static void run(std::unique_ptr<Exchange> exchange);
  // Offers the request to the handler on the event loop; false hands `exchange` back untouched.
  static bool offerDeferred(std::unique_ptr<Exchange>& exchange);
  // Sends what the handler left and lets the connection move on.
  static void complete(std::unique_ptr<Exchange> exchange);

  const RequestFacts& facts() const { return facts_; }
  Session& session() { return *session_; }
  Request& request() { return request_; }
  SessionResponse& response() { return response_; }

  core::Result<std::size_t> readBody(char* buffer, std::size_t size);
  // Before the reply's head goes out: reads away a small unread body. False when the
  // connection cannot carry another request.
  bool settleBody();
  bool bodyDone() const { return bodyDone_; }

 private:
  std::shared_ptr<Session> session_;
  Request request_;
  RequestFacts facts_;
  SessionResponse response_;
  std::shared_ptr<SessionBody> body_;
  bool bodyDone_;
  bool continueSent_ = false;
  std::uint64_t bodyRead_ = 0;
  std::optional<core::Error> bodyError_;
};

// ---------------------------------------------------------------------------------------------
// Accepting connections on one listener

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(ServerCore& server, std::shared_ptr<SSL_CTX> tls)
      : server_(server), tls_(std::move(tls)), socket_(server.io), retry_(server.io) {}

  tcp::acceptor& socket() { return socket_; }

  void accept() {
    if (!socket_.is_open() || accepting_) return;
    if (server_.atConnectionCap()) {
      paused_ = true;  // further clients wait in the listen backlog
      return;
    }
    paused_ = false;
    accepting_ = true;
    socket_.async_accept([self = shared_from_this()](error_code error, tcp::socket peer) {
      self->accepting_ = false;
      self->onAccept(error, std::move(peer));
    });
  }

  void resume() {
    if (paused_) accept();
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
    retry_.cancel();
  }

 private:
  void onAccept(error_code error, tcp::socket peer) {
    if (!socket_.is_open() || server_.state() != ServerState::serving) return;
    if (!error) {
      retryDelay_ = std::chrono::milliseconds(0);
      server_.startSession(std::move(peer), tls_);
      accept();
      return;
    }
    if (error == asio::error::connection_aborted) return accept();
    if (isResourceShortage(error)) return retryLater();
    server_.acceptFailed(core::Error("http: accept: " + error.message(), core::ErrorKind::transport));
  }

  static bool isResourceShortage(error_code error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error.value() == ENFILE;
  }

  // Out of descriptors or memory: wait a little, doubling the wait up to a second.
  void retryLater() {
    retryDelay_ = std::clamp(retryDelay_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    retry_.expires_after(retryDelay_);
    retry_.async_wait([self = shared_from_this()](error_code error) {
      if (!error) self->accept();
    });
  }

  ServerCore& server_;
  std::shared_ptr<SSL_CTX> tls_;
  tcp::acceptor socket_;
  asio::steady_timer retry_;
  std::chrono::milliseconds retryDelay_{0};
  bool accepting_ = false;
  bool paused_ = false;
};

// ---------------------------------------------------------------------------------------------
// ServerCore

core::Status ServerCore::serve(Listener listener, SSL_CTX* tls) {
  if (state() != ServerState::serving) return core::fail(std::string(kServerClosed), core::ErrorKind::closed);
  if (!listener.valid()) return core::fail("http: serve: no listening socket", core::ErrorKind::invalid);
  std::shared_ptr<SSL_CTX> context;
  if (tls) {
    if (SSL_CTX_up_ref(tls) != 1) return core::fail("http: serve: TLS context unusable", core::ErrorKind::invalid);
    context.reset(tls, SSL_CTX_free);
  }
  auto socket = listener.release();
  auto v6 = platform::boundToIPv6(socket);
  if (!v6) {
    platform::closeSocket(socket);
    return core::fail("http: serve: not a socket", core::ErrorKind::invalid);
  }
  auto acceptor = std::make_shared<Acceptor>(*this, std::move(context));
  error_code error;
  acceptor->socket().assign(*v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(socket), error);
  if (error) {
    platform::closeSocket(socket);
    return core::fail("http: serve: " + error.message(), core::ErrorKind::transport);
  }
  asio::post(io, [this, acceptor] {
    if (state() != ServerState::serving) return acceptor->close();
    acceptors_.push_back(acceptor);
    acceptor->accept();
  });
  return core::ok();
}

core::Status ServerCore::wait() {
  std::unique_lock lock(stateMu_);
  stateChanged_.wait(lock, [&] { return state() != ServerState::serving || failure_; });
  if (failure_) return core::fail(*failure_);
  return core::fail(std::string(kServerClosed), core::ErrorKind::closed);
}

bool ServerCore::leaveServing(ServerState next) {
  std::lock_guard lock(stateMu_);
  auto current = state();
  if (current == ServerState::closed || current == next) return false;
  state_ = next;
  stateChanged_.notify_all();
  return true;
}

void ServerCore::shutdown(SteadyClock::time_point deadline) {
  if (!leaveServing(ServerState::shuttingDown)) return;
  asio::post(io, [this, deadline] {
    closeAcceptors();
    for (auto& session : liveSessions()) session->closeIfIdle();
    deadline_ = std::make_unique<asio::steady_timer>(io, deadline);
    deadline_->async_wait([this](error_code error) {
      if (error) return;
      closing.cancel();
      closeEverything();
    });
  });
}

void ServerCore::close() {
  if (!leaveServing(ServerState::closed)) return;
  closing.cancel();
  asio::post(io, [this] {
    if (deadline_) deadline_->cancel();
    closeEverything();
  });
}

void ServerCore::join() {
  workers.joinAll();  // handlers end: their connections are closed and their contexts cancelled
  asio::post(io, [this] { stopTransfers(loop); });  // deferred replies waiting on upstreams end too
  work_.reset();      // the I/O thread ends once the last closed connection has unwound
  if (ioThread_.joinable()) ioThread_.join();
}

void ServerCore::closeAcceptors() {
  for (auto& acceptor : acceptors_) acceptor->close();
  acceptors_.clear();
}

void ServerCore::closeEverything() {
  closeAcceptors();
  for (auto& session : liveSessions()) session->closeNow();
}

void ServerCore::resumeAccepting() {
  for (auto& acceptor : acceptors_) acceptor->resume();
}

void ServerCore::acceptFailed(core::Error error) {
  std::lock_guard lock(stateMu_);
  if (!failure_) failure_ = std::move(error);
  stateChanged_.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::liveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(sessionsMu_);
  for (auto& [pointer, weak] : sessions_) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

void ServerCore::startSession(tcp::socket socket, const std::shared_ptr<SSL_CTX>& tls) {
  auto session = std::make_shared<Session>(*this, std::move(socket), tls.get());
  sessionStarted(session.get(), session);
  session->start();
}

void ServerCore::sessionStarted(Session* session, std::weak_ptr<Session> weak) {
  std::lock_guard lock(sessionsMu_);
  sessions_.emplace(session, std::move(weak));
  ++open_;
}

void ServerCore::sessionEnded(Session* session) {
  {
    std::lock_guard lock(sessionsMu_);
    sessions_.erase(session);
  }
  bool wasFull = open_.fetch_sub(1) == limits.maxConnections;
  if (wasFull && state() == ServerState::serving) asio::post(io, [this] { resumeAccepting(); });
}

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

  if (!stream_.isTls()) return beginRequest(acceptedAt_);
  // The handshake counts against the time allowed for the first request's header.
  phase_ = Phase::handshake;
  armRead(acceptedAt_ + server_.limits.readHeaderTimeout, ReadExpiry::close);
  stream_.tls().async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code error) {
    if (self->phase_ != Phase::handshake) return;
    if (error) return self->closeNow();
    self->beginRequest(self->acceptedAt_);
  });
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
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code error, std::size_t n) {
    self->buffer_.commit(n);
    if (self->phase_ != Phase::header) return;
    if (error) return self->closeNow();  // timed out, reset, or the client left mid-header
    self->readHeader();
  });
}

void Session::onHeader(std::size_t length) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(length + 1, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(boost::none);  // handlers apply their own limits while streaming
  error_code error;
  std::size_t used = 0;
  while (!error && !parser_->is_header_done() && used < length) {
    used += parser_->put(asio::buffer(static_cast<const char*>(buffer_.data().data()) + used, length - used), error);
  }
  if (error || !parser_->is_header_done()) return replyAndClose(400);
  buffer_.consume(used);

  auto& message = parser_->get();  // the parser accepts HTTP/1.0 and HTTP/1.1 only

  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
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

void Session::dispatch(Request request, RequestFacts facts) {
  phase_ = Phase::handler;
  clientGone_ = false;
  requestCancel_ = std::make_shared<core::CancelSource>(server_.closing.context());
  request.context = requestCancel_->context();
  auto exchange = std::make_unique<Exchange>(shared_from_this(), std::move(request), facts);
  // The handler starts first: what follows only concerns this thread, whose posts the worker awaits.
  if (!facts.bodyDone || !Exchange::offerDeferred(exchange)) {
    server_.workers.submit([exchange = std::move(exchange)]() mutable { Exchange::run(std::move(exchange)); });
  }
  if (facts.bodyDone) {
    onBodyFinished();
  } else {
    armRead(requestStart_ + server_.limits.readTimeout, ReadExpiry::stopReading);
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
  if (buffer_.size() > 0) return beginRequest(SteadyClock::now());  // the next request is already here
  phase_ = Phase::idle;
  armRead(SteadyClock::now() + server_.limits.idleTimeout, ReadExpiry::close);
  if (!watching_) startWatch();
}

void Session::onBodyFinished() {
  disarmRead();
  // Watch for the client going away while the handler works; bytes that arrive are the next
  // request and stay in the buffer.
  if (buffer_.size() == 0 && !watching_) startWatch();
}

void Session::startWatch() {
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code error, std::size_t n) {
    self->onWatchRead(error, n);
  });
}

void Session::onWatchRead(error_code error, std::size_t bytes) {
  watching_ = false;
  buffer_.commit(bytes);
  switch (phase_) {
    case Phase::handler:
      if (error) {
        clientGone_ = true;
        if (requestCancel_) requestCancel_->cancel();
      }
      return;
    case Phase::idle:
      if (error) return closeNow();
      return beginRequest(SteadyClock::now());
    case Phase::closing:
      buffer_.consume(buffer_.size());
      if (error) return closeNow();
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

// ---------------------------------------------------------------------------------------------
// Session: blocking calls for the worker thread

template <class Start>
IoResult Session::runBlocking(Start start) {
  // Shared, so that the I/O thread never finishes set_value on a promise already gone.
  auto promise = std::make_shared<std::promise<IoResult>>();
  auto future = promise->get_future();
  asio::post(stream_.get_executor(), [promise, start = std::move(start)]() mutable {
    start([promise](IoResult result) { promise->set_value(result); });
  });
  return future.get();
}

IoResult Session::readBodySome(char* buffer, std::size_t size) {
  return runBlocking([this, buffer, size](auto done) {
    if (phase_ != Phase::handler || !parser_) return done(IoResult{asio::error::not_connected});
    if (parser_->is_done()) return done(IoResult{{}, 0, true});
    if (readTimedOut_) return done(IoResult{asio::error::timed_out});
    auto& body = parser_->get().body();
    body.data = buffer;
    body.size = size;
    body.more = true;
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this(), size, done](error_code error, std::size_t) mutable {
                             if (!self->parser_) return done(IoResult{asio::error::not_connected});
                             std::size_t got = size - self->parser_->get().body().size;
                             if (error == bhttp::error::need_buffer) error = {};
                             if (error && self->readTimedOut_) error = asio::error::timed_out;
                             bool finished = !error && self->parser_->is_done();
                             if (finished) self->onBodyFinished();
                             done(IoResult{error, got, finished});
                           });
  });
}

bool Session::send(const std::vector<asio::const_buffer>& buffers) {
  auto result = runBlocking([this, &buffers](auto done) {
    if (phase_ != Phase::handler) return done(IoResult{asio::error::not_connected});
    asio::async_write(stream_, buffers, [self = shared_from_this(), done](error_code error, std::size_t n) mutable {
      done(IoResult{error, n});
    });
  });
  return !result.error;
}

// A reply's last bytes leave from the worker itself when the socket takes them at once, so the
// client need not wait for the I/O thread to wake. Plain TCP only: a TLS stream's state belongs to
// the I/O thread. Removes what was sent from `bytes`; false when the connection failed.
bool Session::sendDirect(std::string& bytes) {
  if (bytes.empty() || stream_.isTls()) return true;
  std::lock_guard lock(descriptorMu_);
  if (!descriptorOpen_) return true;  // the I/O thread sees the closed connection itself
  // What the socket does not take at once goes out from the I/O thread.
  auto sent = platform::sendWithoutWaiting(static_cast<platform::NativeSocket>(stream_.socket().native_handle()), bytes);
  if (!sent) return false;
  bytes.erase(0, *sent);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Exchange: one request on its worker thread

void Exchange::run(std::unique_ptr<Exchange> exchange) {
  auto& handler = exchange->session_->server().handler;
  try {
    handler.serveHTTP(exchange->response_, exchange->request_);
  } catch (...) {
    // A failing handler leaves its reply unfinished; the connection is closed.
    exchange->response_.abandon();
  }
  complete(std::move(exchange));
}

void Exchange::complete(std::unique_ptr<Exchange> exchange) {
  auto last = exchange->response_.finish();
  exchange->body_->detach();
  auto session = std::move(exchange->session_);
  exchange.reset();  // releases the request and its context before the connection moves on
  Session::handlerFinished(std::move(session), std::move(last.bytes), last.keepAlive);
}

// A request answered from the event loop: the handler holds the exchange until it finishes it.
class DeferredExchange : public DeferredReply {
 public:
  explicit DeferredExchange(std::unique_ptr<Exchange> exchange)
      : loop_(exchange->session().server().loop),
        pending_(asio::make_work_guard(exchange->session().server().io)),
        exchange_(std::move(exchange)) {}
  ~DeferredExchange() override {
    if (!exchange_) return;
    exchange_->response().abandon();
    Exchange::complete(std::move(exchange_));
  }

  ResponseWriter& response() override { return exchange_->response(); }
  void finish() override {
    std::unique_ptr<Exchange> exchange;
    {
      std::lock_guard lock(mu_);
      exchange = std::move(exchange_);
    }
    if (!exchange) return;
    Exchange::complete(std::move(exchange));
    pending_.reset();
  }
  EventLoop& loop() override { return loop_; }

  Request& request() { return exchange_->request(); }
  std::unique_ptr<Exchange> takeBack() { return std::move(exchange_); }

 private:
  EventLoop& loop_;
  // An unfinished reply keeps the loop running, so that a server closing waits for the reply's
  // last post to the loop even when another thread finishes it. Declared before the exchange:
  // released after the exchange has completed.
  asio::executor_work_guard<asio::io_context::executor_type> pending_;
  std::mutex mu_;
  std::unique_ptr<Exchange> exchange_;
};

bool Exchange::offerDeferred(std::unique_ptr<Exchange>& exchange) {
  auto& handler = exchange->session_->server().handler;
  exchange->response_.bufferWholeReply(true);
  auto reply = std::make_shared<DeferredExchange>(std::move(exchange));
  try {
    if (handler.serveDeferred(reply->request(), reply)) return true;
  } catch (...) {
    return true;  // the reply, dropped unfinished, closes the connection
  }
  exchange = reply->takeBack();
  exchange->response_.bufferWholeReply(false);
  return false;
}

core::Result<std::size_t> Exchange::readBody(char* buffer, std::size_t size) {
  if (bodyDone_) return 0;
  if (bodyError_) return core::fail(*bodyError_);
  if (size == 0) return 0;
  // The client waits for our word before it sends the body; once a final reply has gone out,
  // it no longer may.
  if (facts_.expectContinue && !continueSent_ && !response_.headSent()) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!session_->send({asio::buffer(kContinue.data(), kContinue.size())})) {
      bodyError_ = core::Error("http: request body: connection closed", core::ErrorKind::transport);
      return core::fail(*bodyError_);
    }
  }
  for (;;) {
    auto result = session_->readBodySome(buffer, size);
    if (result.error) {
      if (result.error == asio::error::timed_out) {
        bodyError_ = core::Error("http: request body: i/o timeout", core::ErrorKind::timeout);
      } else if (result.error == bhttp::error::partial_message || result.error == asio::error::eof) {
        bodyError_ = core::Error("http: request body: unexpected EOF", core::ErrorKind::transport);
      } else {
        bodyError_ = core::Error("http: request body: " + result.error.message(), core::ErrorKind::transport);
      }
      return core::fail(*bodyError_);
    }
    bodyRead_ += result.bytes;
    if (result.bodyDone) bodyDone_ = true;
    if (result.bytes > 0 || bodyDone_) return result.bytes;
  }
}

bool Exchange::settleBody() {
  if (bodyDone_) return true;
  if (bodyError_) return false;
  if (facts_.expectContinue && !continueSent_) return false;  // do not invite a body nobody reads
  if (facts_.contentLength && *facts_.contentLength - bodyRead_ > kMaxDrainBytes) return false;
  char scratch[8192];
  std::uint64_t drained = 0;
  while (!bodyDone_ && drained <= kMaxDrainBytes) {
    auto count = readBody(scratch, sizeof scratch);
    if (!count) return false;
    drained += *count;
  }
  return bodyDone_;
}

core::Result<std::size_t> SessionBody::read(char* buffer, std::size_t size) {
  if (!exchange_) return core::fail("http: invalid Read on closed Body", core::ErrorKind::closed);
  return exchange_->readBody(buffer, size);
}

// ---------------------------------------------------------------------------------------------
// SessionResponse

void SessionResponse::writeHeader(int status) {
  if (written_) return;
  if (status >= 100 && status < 200) return;  // interim replies are the server's own business
  if (status < 100 || status > 999) status = 500;
  written_ = true;
  status_ = status;
  sent_ = pending_;
  if (auto length = sent_.get("Content-Length"); !length.empty()) {
    declaredLength_ = parseContentLength(length);
    if (!declaredLength_) sent_.remove("Content-Length");
  }
}

bool SessionResponse::write(std::string_view bytes) {
  if (!written_) writeHeader(200);
  if (failed_) return false;
  if (bytes.empty()) return true;
  bodyBytes_ += bytes.size();
  const auto& facts = exchange_.facts();
  if (facts.head || !bodyAllowed(status_)) return true;
  if (declaredLength_ && bodyBytes_ > *declaredLength_) return false;  // the connection closes after
  if (bufferWhole_ || buffer_.size() + bytes.size() <= kReplyBufferBytes) {
    buffer_.append(bytes);
    return true;
  }
  return flush(bytes);
}

SessionResponse::LastBytes SessionResponse::finish() {
  if (!written_) writeHeader(200);
  LastBytes last;
  if (failed_) return last;
  Framed framed;
  frame({}, true, framed);
  last.bytes.reserve(asio::buffer_size(framed.buffers));
  for (const auto& piece : framed.buffers) last.bytes.append(static_cast<const char*>(piece.data()), piece.size());
  buffer_.clear();
  const auto& facts = exchange_.facts();
  bool lengthKept = facts.head || !bodyAllowed(status_) || !declaredLength_ || bodyBytes_ == *declaredLength_;
  last.keepAlive = lengthKept && !closeAfter_ && exchange_.bodyDone();
  return last;
}

bool SessionResponse::flush(std::string_view more) {
  Framed framed;
  frame(more, false, framed);
  if (framed.buffers.empty()) return true;
  bool sentAll = exchange_.session().send(framed.buffers);
  buffer_.clear();
  if (!sentAll) failed_ = true;
  return sentAll;
}

void SessionResponse::frame(std::string_view more, bool finishing, Framed& framed) {
  auto& out = framed.buffers;
  if (!headSent_) {
    framed.head = headText(finishing);
    out.push_back(asio::buffer(framed.head));
  }
  static constexpr std::string_view kLineEnd = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto append = [&](std::string_view data, std::string& prefix) {
    if (data.empty() || framing_ == Framing::none) return;
    if (framing_ == Framing::chunked) {
      prefix = hexSize(data.size());
      out.push_back(asio::buffer(prefix));
    }
    out.push_back(asio::buffer(data.data(), data.size()));
    if (framing_ == Framing::chunked) out.push_back(asio::buffer(kLineEnd.data(), kLineEnd.size()));
  };
  append(buffer_, framed.chunkSizes[0]);
  append(more, framed.chunkSizes[1]);
  if (finishing && framing_ == Framing::chunked) out.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
  headSent_ = true;
}

std::string SessionResponse::headText(bool finishing) {
  const auto& facts = exchange_.facts();
  Headers headers = sent_;
  headers.remove("Transfer-Encoding");
  if (!headers.has("Date")) headers.set("Date", httpDate());

  framing_ = Framing::none;
  if (!bodyAllowed(status_)) {
    if (status_ == 204) headers.remove("Content-Length");
  } else if (facts.head) {
    // The length a GET would announce: only a reply held whole gets one unasked.
    if (!declaredLength_ && finishing && bodyBytes_ > 0 && (bufferWhole_ || bodyBytes_ <= kReplyBufferBytes)) {
      headers.set("Content-Length", std::to_string(bodyBytes_));
    }
  } else if (declaredLength_) {
    framing_ = Framing::length;
  } else if (finishing) {
    framing_ = Framing::length;
    headers.set("Content-Length", std::to_string(buffer_.size()));
  } else if (facts.http11) {
    framing_ = Framing::chunked;
    headers.set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::untilClose;
    closeAfter_ = true;
  }

  if (!exchange_.settleBody()) closeAfter_ = true;
  if (equalsIgnoreCase(headers.get("Connection"), "close") || !facts.keepAliveAsked ||
      exchange_.session().server().state() != ServerState::serving) {
    closeAfter_ = true;
  }
  if (closeAfter_) {
    headers.set("Connection", "close");
  } else if (!facts.http11) {
    headers.set("Connection", "keep-alive");
  }

  std::string text = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(statusText(status_)) + "\r\n";
  for (const auto& [name, value] : headers.fields()) {
    if (!isToken(name)) continue;
    text += name;
    text += ": ";
    text += headerValueText(value);
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(Handler& handler, ServerLimits limits) : impl_(std::make_unique<Impl>(handler, limits)) {}

Server::~Server() {
  impl_->close();
  impl_->join();
}

core::Status Server::serve(Listener listener, SSL_CTX* tls) { return impl_->serve(std::move(listener), tls); }

core::Status Server::wait() { return impl_->wait(); }

void Server::shutdown(std::chrono::steady_clock::time_point deadline) { impl_->shutdown(deadline); }

void Server::close() { impl_->close(); }

std::size_t Server::openConnections() const { return impl_->openConnections(); }

}  // namespace tavrin::http
