// The worker thread's side of a connection: it reads the request body and sends the reply
// through blocking calls that the I/O thread carries out.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "core/log.h"
#include "http/request_framing.h"
#include "http/session_impl.h"
#include "platform/socket.h"

namespace tavrin::http::detail {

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
  return runBlocking([this, buffer, size](IoCompletion done) {
    if (phase_ != Phase::handler || !parser_) return done(IoResult{asio::error::not_connected});
    if (parser_->is_done()) return done(IoResult{{}, 0, true});
    if (readTimedOut_) return done(IoResult{asio::error::timed_out});
    auto& body = parser_->get().body();
    body.data = buffer;
    body.size = size;
    body.more = true;
    continueBody(size, std::move(done));
  });
}

// Parses what the buffer holds into the handler's piece; reads more while the parser needs it
// and the line it waits for stays within its cap.
void Session::continueBody(std::size_t size, IoCompletion done) {
  error_code error = bhttp::error::need_more;
  if (buffer_.size() > 0) {
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), error);
    } catch (const std::exception& failure) {
      // The caps below keep every field far from the parser's own limits; this is the last line.
      core::Logger::process().warn("http: request body refused", {{"error", failure.what()}});
      return done(IoResult{bhttp::error::bad_field, 0, false, 400});
    }
    buffer_.consume(used);
  }
  std::size_t got = size - parser_->get().body().size;
  if (error == bhttp::error::need_buffer || (error == bhttp::error::need_more && got > 0)) error = {};
  if (error != bhttp::error::need_more) return finishBodyPiece(error, got, done);

  std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (pending.size() >= pendingBodyCap(pending, server_.limits.maxHeaderBytes)) {
    return done(IoResult{bhttp::error::buffer_overflow, 0, false, awaitsTrailers(pending) ? 431 : 400});
  }
  readMoreBody(size, std::move(done));
}

void Session::readMoreBody(std::size_t size, IoCompletion done) {
  afterPendingRead([self = shared_from_this(), size, done = std::move(done)](error_code error) mutable {
    if (self->phase_ != Phase::handler || !self->parser_) return done(IoResult{asio::error::not_connected});
    if (error && self->readTimedOut_) error = asio::error::timed_out;
    if (error == asio::error::eof) error = bhttp::error::partial_message;
    if (error) return done(IoResult{error});
    self->continueBody(size, std::move(done));
  });
}

void Session::finishBodyPiece(error_code error, std::size_t got, const IoCompletion& done) {
  bool finished = !error && parser_->is_done();
  if (finished) onBodyFinished();
  done(IoResult{error, got, finished});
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

}  // namespace tavrin::http::detail
