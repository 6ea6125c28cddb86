// One connection: waits for request headers without holding a thread, then hands each request
// to a worker thread, which reads the body and writes the reply through blocking calls that the
// I/O thread carries out.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "http/connection_stream_impl.h"
#include "http/head_parser_impl.h"
#include "http/message.h"
#include "http/server_core_impl.h"

namespace tavrin::http::detail {

namespace bhttp = boost::beast::http;

struct IoResult {
  error_code error;
  std::size_t bytes = 0;
  bool bodyDone = false;
  int refusal = 0;  // the status that refuses the request when its body broke a cap (400, 431)
};
using IoCompletion = std::function<void(IoResult)>;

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

  void waitForRequest();
  void beginRequest(SteadyClock::time_point start);
  void readHeader();
  std::optional<std::size_t> findHeaderEnd();
  void onHeader(std::size_t length);
  int framingRefusal(const Request& request, const RequestFacts& facts);
  void continueBody(std::size_t size, IoCompletion done);
  void readMoreBody(std::size_t size, IoCompletion done);
  void finishBodyPiece(error_code error, std::size_t got, const IoCompletion& done);
  void dispatch(Request request, RequestFacts facts);
  void onHandlerFinished(bool keepAlive);
  void sendLastBytes(std::string lastBytes, bool keepAlive);
  bool sendDirect(std::string& bytes);
  void onBodyFinished();
  void startWatch();
  void onWatchRead(error_code error, std::size_t bytes);
  void afterPendingRead(std::function<void(error_code)> then);
  void stopWatchThen(void (*then)(Session&));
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
  std::size_t lingered_ = 0;  // bytes read and dropped while closing
  std::size_t scanned_ = 0;  // header bytes already searched for the blank line
  std::string peer_;
  std::string local_;
  HeadParser<true> parser_;
  std::shared_ptr<core::CancelSource> requestCancel_;
  std::string errorReply_;
  bool watching_ = false;     // a read is pending that only looks for the client going away
  std::function<void(error_code)> afterWatch_;  // a read that waits for that one to end
  bool clientGone_ = false;
  bool readTimedOut_ = false;
  // Guards the descriptor's life against a worker sending on it directly.
  std::mutex descriptorMu_;
  bool descriptorOpen_ = true;
};

}  // namespace tavrin::http::detail
