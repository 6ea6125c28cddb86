#include "http/async_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/client_exchange_impl.h"
#include "http/idle_pool_impl.h"

namespace tavrin::http {
namespace {

namespace asio = boost::asio;
using detail::ClientConnection;
using detail::Exchange;

// The exchanges of one event loop and the connections they keep alive, which every client on
// the loop shares.
class LoopExchanges : public asio::execution_context::service {
 public:
  static asio::io_context::id id;

  explicit LoopExchanges(asio::execution_context& owner)
      : service(owner), io_(static_cast<asio::io_context&>(owner)) {}

  void start(const ClientOptions& options, const core::Context& context, ClientRequest request,
             ResponseHandlers handlers, AsyncClient::Completion done);
  void stop();

 private:
  void shutdown() override;  // the io_context ends: drop everything without calling anyone back
  void fail(AsyncClient::Completion done, core::Error error);
  // A connection free for another request: an exchange still waiting for a connection of its own
  // takes it first. Else a returned one joins the idle ones, pushing the oldest out when they are
  // at their limit, and a spare one (another's, which lost to a returned one) only joins while
  // there is room.
  void handOn(const std::string& key, std::unique_ptr<ClientConnection> connection, bool spare);
  // Whether the last exchange on `key` to finish gave its connection back.
  bool returnsConnections(const std::string& key) const;
  void noteReturn(const std::string& key, bool returned);

  asio::io_context& io_;
  detail::IdlePool<std::unique_ptr<ClientConnection>> idle_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Exchange>> running_;
  std::unordered_map<std::string, bool> returning_;  // by route; a few routes at most
  std::uint64_t nextId_ = 0;
  bool stopped_ = false;
};

asio::io_context::id LoopExchanges::id;

void LoopExchanges::start(const ClientOptions& options, const core::Context& context, ClientRequest request,
                          ResponseHandlers handlers, AsyncClient::Completion done) {
  if (stopped_) {
    return fail(std::move(done), core::Error(detail::describeFailure(request, "client stopped"), core::ErrorKind::closed));
  }
  if (auto why = context.err()) return fail(std::move(done), why->wrap(detail::describeFailure(request, "request not sent")));
  auto route = detail::routeFor(request, options);
  if (!route) return fail(std::move(done), route.error());
  idle_.raiseLimit(options.maxIdleConnections);
  // A client without room for idle connections neither takes the loop's nor gives its own.
  bool reuse = options.maxIdleConnections > 0;
  auto idle = reuse ? idle_.take(route->key) : std::nullopt;
  std::uint64_t id = nextId_++;
  // The connection goes back before `done` writes the caller's reply.
  auto finished = [this, id, reuse, key = route->key, done = std::move(done)](
                      core::Result<ClientResponse> result, std::unique_ptr<ClientConnection> connection) {
    running_.erase(id);
    if (reuse) {
      noteReturn(key, connection != nullptr);
      if (connection) handOn(key, std::move(connection), false);
    }
    done(std::move(result));
  };
  auto exchange = std::make_shared<Exchange>(io_, options, std::move(*route), std::move(request), std::move(handlers),
                                             context, std::move(finished));
  if (reuse) {
    exchange->expectReturns(returnsConnections(exchange->routeKey()));
    exchange->onSpareConnection([this, key = exchange->routeKey()](std::unique_ptr<ClientConnection> connection) {
      handOn(key, std::move(connection), true);
    });
  }
  running_.emplace(id, exchange);
  exchange->start(idle ? std::move(*idle) : nullptr);
}

bool LoopExchanges::returnsConnections(const std::string& key) const {
  auto found = returning_.find(key);
  return found != returning_.end() && found->second;
}

void LoopExchanges::noteReturn(const std::string& key, bool returned) {
  constexpr std::size_t kRoutesRemembered = 16;
  auto found = returning_.find(key);
  if (found != returning_.end()) {
    found->second = returned;
    return;
  }
  if (returning_.size() == kRoutesRemembered) returning_.clear();
  returning_.emplace(key, returned);
}

void LoopExchanges::handOn(const std::string& key, std::unique_ptr<ClientConnection> connection, bool spare) {
  if (stopped_) return;
  // Adopting only starts a write, whose completion comes later: `running_` stays as it is here.
  for (const auto& [id, weak] : running_) {
    auto exchange = weak.lock();
    if (exchange && exchange->routeKey() == key && exchange->adopt(connection)) return;
  }
  if (spare) {
    idle_.putIfRoom(key, std::move(connection));
  } else {
    idle_.put(key, std::move(connection));
  }
}

void LoopExchanges::fail(AsyncClient::Completion done, core::Error error) {
  asio::post(io_, [done = std::move(done), error = std::move(error)] { done(core::fail(error)); });
}

void LoopExchanges::stop() {
  if (stopped_) return;
  stopped_ = true;
  auto running = std::move(running_);
  running_.clear();
  for (auto& [id, weak] : running) {
    if (auto exchange = weak.lock()) exchange->stop(core::Error("http: client stopped", core::ErrorKind::closed));
  }
  idle_.clear();
}

void LoopExchanges::shutdown() {
  stopped_ = true;
  running_.clear();
  idle_.clear();
}

}  // namespace

AsyncClient::AsyncClient(ClientOptions options) : options_(std::move(options)) {}

void AsyncClient::start(EventLoop& loop, const core::Context& context, ClientRequest request,
                        ResponseHandlers handlers, Completion done) const {
  asio::use_service<LoopExchanges>(loop.io()).start(options_, context, std::move(request), std::move(handlers),
                                                     std::move(done));
}

void stopTransfers(EventLoop& loop) {
  if (asio::has_service<LoopExchanges>(loop.io())) asio::use_service<LoopExchanges>(loop.io()).stop();
}

// ---------------------------------------------------------------------------------------------

void EventLoop::post(std::function<void()> task) {
  // A post from another thread still touches the loop after the task is queued, and the task may
  // already have run. Counted as work, the post keeps the loop from ending until it has returned.
  auto posting = asio::make_work_guard(io_);
  asio::post(io_, std::move(task));
}

void EventLoop::dispatch(std::function<void()> task) {
  if (io_.get_executor().running_in_this_thread()) return task();
  post(std::move(task));
}

struct EventLoopThread::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  EventLoop loop{io};
  std::thread thread{[this] { runEventLoop(io); }};
};

EventLoopThread::EventLoopThread() : impl_(std::make_unique<Impl>()) {}

EventLoopThread::~EventLoopThread() {
  asio::post(impl_->io, [this] { stopTransfers(impl_->loop); });
  impl_->work.reset();
  impl_->thread.join();
}

EventLoop& EventLoopThread::loop() { return impl_->loop; }

}  // namespace tavrin::http
