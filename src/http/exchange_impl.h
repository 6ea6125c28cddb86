// The worker's side of one request: the body reader and the response writer that the handler
// sees, and the exchange that ties them to their connection.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/message.h"
#include "http/session_impl.h"

namespace tavrin::http::detail {

class ServerExchange;

class SessionBody : public BodyReader {
 public:
  explicit SessionBody(ServerExchange* exchange) : exchange_(exchange) {}
  core::Result<std::size_t> read(char* buffer, std::size_t size) override;
  void detach() { exchange_ = nullptr; }

 private:
  ServerExchange* exchange_;
};

class SessionResponse : public ResponseWriter {
 public:
  explicit SessionResponse(ServerExchange& exchange) : exchange_(exchange) {}

  // Once the head is written, changes have no effect: callers get a copy of what was sent.
  Headers& header() override {
    if (!written_) return pending_;
    if (!late_) late_ = sent_;
    return *late_;
  }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  bool headerWritten() const override { return written_; }
  void abandon() override { failed_ = true; }
  // The server's own answer to a request it cannot read on: `status` with its reason as the body,
  // the fields set so far kept (the caller's CORS and security headers), and the connection
  // closed after. Once a head is out, it is too late: the connection just closes after it.
  void refuse(int status);

  bool headSent() const { return headSent_; }

  struct LastBytes {
    std::string bytes;       // what is still to be sent
    bool keepAlive = false;  // once sent, the connection may carry another request
  };
  LastBytes finish();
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

  ServerExchange& exchange_;
  Headers pending_;
  Headers sent_;
  std::optional<Headers> late_;
  int status_ = 200;
  bool written_ = false;
  bool headSent_ = false;
  bool failed_ = false;
  bool refused_ = false;
  bool closeAfter_ = false;
  bool bufferWhole_ = false;
  Framing framing_ = Framing::none;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t bodyBytes_ = 0;  // what the handler wrote, also for HEAD
  std::string buffer_;
};

class ServerExchange {
 public:
  ServerExchange(std::shared_ptr<Session> session, Request request, RequestFacts facts)
      : session_(std::move(session)), request_(std::move(request)), facts_(facts), response_(*this),
        body_(std::make_shared<SessionBody>(this)), bodyDone_(facts.bodyDone) {
    request_.body = body_;
  }

  static void run(std::unique_ptr<ServerExchange> exchange);
  // Offers the request to the handler on the event loop; false hands `exchange` back untouched.
  static bool offerDeferred(std::unique_ptr<ServerExchange>& exchange);
  // Sends what the handler left and lets the connection move on.
  static void complete(std::unique_ptr<ServerExchange> exchange);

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

}  // namespace tavrin::http::detail
