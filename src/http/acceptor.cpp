/*
 * One accept is outstanding at a time: `accept` arms it, `onAccept` deals with the peer and arms
 * the next. The chain breaks at the connection cap, where `resume` restarts it, and on a shortage,
 * where the retry timer does. Pending handlers hold a shared pointer, so the object must be owned
 * by one before `accept` is called.
 */
#include "http/acceptor_impl.h"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace tavrin::http::detail {

Acceptor::Acceptor(ServerCore& server, std::shared_ptr<SSL_CTX> tls, std::shared_ptr<AdmissionListener> counted)
    : server_(server), tls_(std::move(tls)), counted_(std::move(counted)), socket_(server.io), retry_(server.io) {}

void Acceptor::accept() {
  if (!socket_.is_open() || accepting_) return;
  if (server_.atConnectionCap()) {
    paused_ = true;  // further clients wait in the listen backlog
    return;
  }
  paused_ = false;
  accepting_ = true;
  socket_.async_accept([self = shared_from_this()](error_code error, tcp::socket peer) {
    // Cleared before `onAccept`, whose own call to `accept` would otherwise return at once and end
    // the chain.
    self->accepting_ = false;
    self->onAccept(error, std::move(peer));
  });
}

void Acceptor::resume() {
  if (paused_) accept();
}

void Acceptor::close() {
  error_code ignored;
  socket_.close(ignored);
  retry_.cancel();
}

void Acceptor::onAccept(error_code error, tcp::socket peer) {
  // A completion may already be queued when the listener closes; its peer is then dropped
  // unserved.
  if (!socket_.is_open() || server_.state() != ServerState::serving) return;
  if (!error) {
    retryDelay_ = std::chrono::milliseconds(0);
    admit(std::move(peer));
    accept();
    return;
  }
  // This client left before it was taken, which says nothing about the listener, so no wait is
  // needed.
  if (error == asio::error::connection_aborted) return accept();
  if (isResourceShortage(error)) return retryLater();
  server_.acceptFailed(core::Error("http: accept: " + error.message(), core::ErrorKind::transport));
}

// A peer past a cap, or one already gone, is closed here, before it costs a session.
void Acceptor::admit(tcp::socket peer) {
  error_code error;
  auto remote = peer.remote_endpoint(error);
  std::optional<AdmissionTicket> ticket;
  // An unreadable remote address leaves the ticket empty and so shares the refusal below.
  if (!error) ticket = server_.admission.admit(counted_, remote.address());
  if (!ticket) {
    peer.close(error);
    return;
  }
  server_.startSession(std::move(peer), tls_, std::move(*ticket));
}

bool Acceptor::isResourceShortage(error_code error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

void Acceptor::retryLater() {
  // The clamp lifts the initial 0 to 5 ms; further failures give 10, 20 and so on to 640, then
  // 1000.
  retryDelay_ = std::clamp(retryDelay_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  retry_.expires_after(retryDelay_);
  retry_.async_wait([self = shared_from_this()](error_code error) {
    if (!error) self->accept();
  });
}

}  // namespace tavrin::http::detail
