/*
 * Starts listeners, tracks open connections and takes the server from serving to closed. Callers'
 * threads check or change the state, then post the work on acceptors and the deadline timer to the
 * I/O thread, which alone touches those. Sessions sit in a locked table as weak references beside
 * their admission tickets. join must follow close, as in the destructor.
 */
#include "http/server.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>

#include "http/acceptor_impl.h"
#include "http/async_client.h"
#include "http/server_core_impl.h"
#include "http/session_impl.h"
#include "platform/socket.h"

namespace tavrin::http {

namespace detail {

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";

}  // namespace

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
  std::string shown = listener.address();
  auto socket = listener.release();
  auto v6 = platform::boundToIPv6(socket);
  // release has handed the raw socket to this function, so each failure from here until assign
  // succeeds must close it.
  if (!v6) {
    platform::closeSocket(socket);
    return core::fail("http: serve: not a socket", core::ErrorKind::invalid);
  }
  auto acceptor = std::make_shared<Acceptor>(*this, std::move(context), admission.addListener(std::move(shown)));
  error_code error;
  acceptor->socket().assign(*v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(socket), error);
  if (error) {
    platform::closeSocket(socket);
    return core::fail("http: serve: " + error.message(), core::ErrorKind::transport);
  }
  asio::post(io, [this, acceptor] {
    // Checked again because shutdown or close may have run closeAcceptors before this task; an
    // acceptor added after that could go on listening.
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
  // States only move forward: a second shutdown is refused and the first deadline stands, while
  // close still goes through during a shutdown.
  if (current == ServerState::closed || current == next) return false;
  // Written under the mutex although atomic, or a waiter could test the old state and then sleep
  // through the notification.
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
    // A timer left pending would keep the event loop alive, and join waiting, until the deadline.
    if (deadline_) deadline_->cancel();
    closeEverything();
  });
}

void ServerCore::join() {
  // Workers are joined while the I/O thread still runs: their body reads and replies block on
  // tasks posted to it, and would wait forever if it had ended.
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
  // The first failure is kept. The state stays serving, so open connections go on until shutdown
  // or close.
  if (!failure_) failure_ = std::move(error);
  stateChanged_.notify_all();
}

std::vector<std::shared_ptr<Session>> ServerCore::liveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(sessionsMu_);
  for (auto& [pointer, entry] : sessions_) {
    // Strong references let callers close sessions after the lock is gone, since sessionEnded
    // takes the same mutex. A session already being destroyed gives null and is skipped.
    if (auto session = entry.session.lock()) live.push_back(std::move(session));
  }
  return live;
}

void ServerCore::startSession(tcp::socket socket, const std::shared_ptr<SSL_CTX>& tls, AdmissionTicket ticket) {
  auto session = std::make_shared<Session>(*this, std::move(socket), tls.get());
  // Registered before start, which can close the connection at once: sessionEnded has to find the
  // entry and a count that includes it.
  sessionStarted(session.get(), session, std::move(ticket));
  session->start();
}

void ServerCore::sessionStarted(Session* session, std::weak_ptr<Session> weak, AdmissionTicket ticket) {
  std::lock_guard lock(sessionsMu_);
  sessions_.emplace(session, LiveSession{std::move(weak), std::move(ticket)});
  ++open_;
}

void ServerCore::sessionEnded(Session* session) {
  decltype(sessions_)::node_type ended;  // its ticket is given back outside the lock
  {
    std::lock_guard lock(sessionsMu_);
    ended = sessions_.extract(session);
  }
  // fetch_sub returns the old count, so with a cap of 2048 only the step from 2048 to 2047 resumes
  // accepting; 2047 to 2046 does not.
  bool wasFull = open_.fetch_sub(1) == limits.maxConnections;
  if (wasFull && state() == ServerState::serving) asio::post(io, [this] { resumeAccepting(); });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Server

struct Server::Impl : detail::ServerCore {
  using ServerCore::ServerCore;
};

// Only a reference to the handler is kept, so it must outlive the server.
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
