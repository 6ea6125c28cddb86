// The server's shared state: its I/O thread and event loop, the worker threads, the listeners'
// acceptors, the open connections and the serving state that shutdown and close move through.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/connection_admission_impl.h"
#include "http/event_loop.h"
#include "http/listener.h"
#include "http/message.h"
#include "http/server.h"
#include "http/worker_pool_impl.h"

namespace tavrin::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

class Session;
class Acceptor;

enum class ServerState { serving, shuttingDown, closed };

class ServerCore {
 public:
  ServerCore(Handler& handler, ServerLimits limits)
      : handler(handler),
        limits(limits),
        admission(limits.maxConnectionsPerListener, limits.maxConnectionsPerAddress),
        work_(asio::make_work_guard(io)) {
    ioThread_ = std::thread([this] { runEventLoop(io); });
  }

  Handler& handler;
  const ServerLimits limits;
  ConnectionAdmission admission;  // before the sessions, whose tickets it counts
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
  void sessionStarted(Session* session, std::weak_ptr<Session> weak, AdmissionTicket ticket);
  void sessionEnded(Session* session);
  std::size_t openConnections() const { return open_.load(); }
  bool atConnectionCap() const { return open_.load() >= limits.maxConnections; }

  // Acceptor calls these on the I/O thread.
  void startSession(tcp::socket socket, const std::shared_ptr<SSL_CTX>& tls, AdmissionTicket ticket);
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
  struct LiveSession {
    std::weak_ptr<Session> session;
    AdmissionTicket ticket;  // given back when the session ends
  };
  std::unordered_map<Session*, LiveSession> sessions_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace tavrin::http::detail
