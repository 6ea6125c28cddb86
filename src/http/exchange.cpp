#include "http/exchange_impl.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/calendar.h"

namespace tavrin::http::detail {

namespace {

// A reply that ends within this many bytes goes out in one piece with a Content-Length;
// longer ones are sent as they are written.
constexpr std::size_t kReplyBufferBytes = 4096;
// Unread request body that is discarded after a reply so that the connection can be reused.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;

// The Date field's text, made once a second: formatting it is a fair part of a small reply's cost.
const std::string& httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t madeAt = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == madeAt) return text;
  std::tm utc{};
  platform::utcCalendar(now, utc);
  char formatted[40];
  std::snprintf(formatted, sizeof formatted, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  text = formatted;
  madeAt = now;
  return text;
}

// Line breaks in a reply header value would let it write further headers; other control bytes
// are not HTTP either.
void appendHeaderValue(std::string& text, std::string_view value) {
  auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  std::size_t start = text.size();
  text += value;
  std::replace_if(text.begin() + std::ptrdiff_t(start), text.end(), [](char c) { return !isFieldValueChar(c); }, ' ');
}

void appendField(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ": ";
  appendHeaderValue(text, value);
  text += "\r\n";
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// ServerExchange: one request on its worker thread

void ServerExchange::run(std::unique_ptr<ServerExchange> exchange) {
  auto& handler = exchange->session_->server().handler;
  try {
    handler.serveHTTP(exchange->response_, exchange->request_);
  } catch (...) {
    // A failing handler leaves its reply unfinished; the connection is closed.
    exchange->response_.abandon();
  }
  complete(std::move(exchange));
}

void ServerExchange::complete(std::unique_ptr<ServerExchange> exchange) {
  auto last = exchange->response_.finish();
  exchange->body_->detach();
  auto session = std::move(exchange->session_);
  exchange.reset();  // releases the request and its context before the connection moves on
  Session::handlerFinished(std::move(session), std::move(last.bytes), last.keepAlive);
}

// A request answered from the event loop: the handler holds the exchange until it finishes it.
class DeferredExchange : public DeferredReply {
 public:
  explicit DeferredExchange(std::unique_ptr<ServerExchange> exchange)
      : loop_(exchange->session().server().loop),
        pending_(asio::make_work_guard(exchange->session().server().io)),
        exchange_(std::move(exchange)) {}
  ~DeferredExchange() override {
    if (!exchange_) return;
    exchange_->response().abandon();
    ServerExchange::complete(std::move(exchange_));
  }

  ResponseWriter& response() override { return exchange_->response(); }
  void finish() override {
    std::unique_ptr<ServerExchange> exchange;
    {
      std::lock_guard lock(mu_);
      exchange = std::move(exchange_);
    }
    if (!exchange) return;
    ServerExchange::complete(std::move(exchange));
    pending_.reset();
  }
  EventLoop& loop() override { return loop_; }

  Request& request() { return exchange_->request(); }
  std::unique_ptr<ServerExchange> takeBack() { return std::move(exchange_); }

 private:
  EventLoop& loop_;
  // An unfinished reply keeps the loop running, so that a server closing waits for the reply's
  // last post to the loop even when another thread finishes it. Declared before the exchange:
  // released after the exchange has completed.
  asio::executor_work_guard<asio::io_context::executor_type> pending_;
  std::mutex mu_;
  std::unique_ptr<ServerExchange> exchange_;
};

bool ServerExchange::offerDeferred(std::unique_ptr<ServerExchange>& exchange) {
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

core::Result<std::size_t> ServerExchange::readBody(char* buffer, std::size_t size) {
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
      } else if (result.refusal != 0) {
        bodyError_ = core::Error("http: request body: " + result.error.message(), core::ErrorKind::invalid);
        response_.refuse(result.refusal);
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

bool ServerExchange::settleBody() {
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

void SessionResponse::refuse(int status) {
  if (written_) return;
  writeHeader(status);
  sent_.remove("Content-Length");
  sent_.set("Content-Type", "text/plain; charset=utf-8");
  sent_.set("X-Content-Type-Options", "nosniff");
  buffer_ = std::to_string(status) + " " + std::string(statusText(status));
  bodyBytes_ = buffer_.size();
  declaredLength_.reset();
  closeAfter_ = true;
  refused_ = true;
}

void SessionResponse::writeHeader(int status) {
  if (written_) return;
  if (status >= 100 && status < 200) return;  // interim replies are the server's own business
  if (status < 100 || status > 999) status = 500;
  written_ = true;
  status_ = status;
  sent_ = std::move(pending_);
  if (auto length = sent_.view("Content-Length"); !length.empty()) {
    declaredLength_ = parseContentLength(length);
    if (!declaredLength_) sent_.remove("Content-Length");
  }
}

bool SessionResponse::write(std::string_view bytes) {
  if (!written_) writeHeader(200);
  if (failed_ || refused_) return false;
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
  // The fields this side decides, which replace any the handler set.
  std::optional<std::string> contentLength;
  std::string_view transferEncoding;
  std::string_view connection;
  framing_ = Framing::none;
  if (!bodyAllowed(status_)) {
    // Only a 204 loses a length the handler gave (a 304 keeps the one its GET would have).
    if (status_ != 204) contentLength = sent_.get("Content-Length");
  } else if (facts.head) {
    // The length a GET would announce: only a reply held whole gets one unasked.
    if (!declaredLength_ && finishing && bodyBytes_ > 0 && (bufferWhole_ || bodyBytes_ <= kReplyBufferBytes)) {
      contentLength = std::to_string(bodyBytes_);
    } else {
      contentLength = sent_.get("Content-Length");
    }
  } else if (declaredLength_) {
    framing_ = Framing::length;
    contentLength = sent_.get("Content-Length");
  } else if (finishing) {
    framing_ = Framing::length;
    contentLength = std::to_string(buffer_.size());
  } else if (facts.http11) {
    framing_ = Framing::chunked;
    transferEncoding = "chunked";
  } else {
    framing_ = Framing::untilClose;
    closeAfter_ = true;
  }
  if (contentLength && contentLength->empty()) contentLength.reset();

  if (!exchange_.settleBody()) closeAfter_ = true;
  if (equalsIgnoreCase(sent_.view("Connection"), "close") || !facts.keepAliveAsked ||
      exchange_.session().server().state() != ServerState::serving) {
    closeAfter_ = true;
  }
  if (closeAfter_) {
    connection = "close";
  } else if (!facts.http11) {
    connection = "keep-alive";
  }

  std::string text;
  text.reserve(512);
  text += "HTTP/1.1 ";
  text += std::to_string(status_);
  text += ' ';
  text += statusText(status_);
  text += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : sent_) {
    if (!isToken(name) || equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Content-Length")) continue;
    if (!connection.empty() && equalsIgnoreCase(name, "Connection")) continue;
    hasDate = hasDate || equalsIgnoreCase(name, "Date");
    appendField(text, name, value);
  }
  if (!hasDate) appendField(text, "Date", httpDate());
  if (contentLength) appendField(text, "Content-Length", *contentLength);
  if (!transferEncoding.empty()) appendField(text, "Transfer-Encoding", transferEncoding);
  if (!connection.empty()) appendField(text, "Connection", connection);
  text += "\r\n";
  return text;
}

}  // namespace tavrin::http::detail
