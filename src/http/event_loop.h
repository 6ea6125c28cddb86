// The thread that carries a server's connections. Work that never blocks (a reply finished
// later, an upstream transfer driven by socket readiness) runs on it, so that a request needs no
// thread of its own while it waits.
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace tavrin::http {

class EventLoop {
 public:
  explicit EventLoop(boost::asio::io_context& io) : io_(io) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` on the loop's thread, later, never inside this call. Any thread may post while
  // the loop has work left (an unfinished reply, a transfer); the loop outlives the call.
  void post(std::function<void()> task);
  // Runs `task` at once when called on the loop's thread, else as `post` does.
  void dispatch(std::function<void()> task);
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context& io_;
};

// Runs `io` until it has no work left. An exception that escapes one of its handlers is logged
// and the loop goes on: it ends the connection or transfer that handler served, never the process.
void runEventLoop(boost::asio::io_context& io);

// An event loop on a thread of its own, for what has no server to share one with (tools, tests).
class EventLoopThread {
 public:
  EventLoopThread();
  ~EventLoopThread();  // stops the loop's transfers, then joins
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  EventLoop& loop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
