#include "http/async_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/curl_transfer_impl.h"

namespace tavrin::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Transfer;

constexpr std::size_t kSpareEasyHandles = 16;

// One transfer in flight and what libcurl needs kept alive for it.
struct AsyncTransfer {
  AsyncTransfer(const core::Context& context, ClientRequest request, ResponseHandlers handlers,
                AsyncClient::Completion done)
      : request(std::move(request)), transfer(context, std::move(handlers)), done(std::move(done)) {}
  ~AsyncTransfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  ClientRequest request;
  Transfer transfer;
  AsyncClient::Completion done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  core::CallbackHandle cancelWatch;
};

// A connection libcurl opened through us, and the readiness waits the loop keeps on it.
struct WatchedSocket {
  explicit WatchedSocket(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
  bool readWaiting = false;
  bool writeWaiting = false;
  bool closed = false;
};

// Lets a context's done-callback, on any thread, reach the loop while it still runs transfers.
struct LoopLink {
  std::mutex mu;
  asio::io_context* io = nullptr;
};

// The libcurl multi handle of one event loop: its sockets wait in the loop's reactor and its
// timer is one of the loop's timers, so transfers advance only when there is something to do.
class CurlLoop : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit CurlLoop(asio::io_context& io)
      : service(io), io_(io), timer_(io), multi_(curl_multi_init()), link_(std::make_shared<LoopLink>()) {
    detail::initCurlOnce();
    link_->io = &io;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  void start(const ClientOptions& options, const core::Context& context, ClientRequest request,
             ResponseHandlers handlers, AsyncClient::Completion done);
  void stop();

 private:
  using TransferPointer = std::shared_ptr<AsyncTransfer>;

  void shutdown() override;  // the io_context ends: drop everything without calling anyone back

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int onTimer(CURLM*, long millis, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);

  void armTimer(std::chrono::steady_clock::time_point when);
  void arm(const std::shared_ptr<WatchedSocket>& watched);
  void onReady(const std::shared_ptr<WatchedSocket>& watched, int direction, error_code error);
  void act(curl_socket_t fd, int events);
  CURL* takeEasyHandle();
  void returnEasyHandle(CURL* easy);
  void addQueued();
  void limitIdleConnections();
  void collectFinished();
  void finish(const TransferPointer& transfer, core::Result<ClientResponse> result);
  void watchCancellation(const TransferPointer& transfer);
  void fail(AsyncClient::Completion done, core::Error error);
  void release();

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::shared_ptr<LoopLink> link_;
  std::unordered_map<CURL*, TransferPointer> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<WatchedSocket>> sockets_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's, when it wants one
  bool timerArmed_ = false;
  bool timeoutPosted_ = false;
  std::vector<TransferPointer> queued_;  // started, waiting to join libcurl
  std::vector<CURL*> spareEasy_;
  bool addPosted_ = false;
  bool adding_ = false;       // inside addQueued: a timeout due now runs when adding ends
  bool timeoutDue_ = false;
  long maxIdle_ = 0;         // idle connections the loop keeps for reuse
  long maxConnects_ = -1;    // what libcurl was last told its connection cache may hold
  bool stopped_ = false;
};

asio::io_context::id CurlLoop::id;

void CurlLoop::start(const ClientOptions& options, const core::Context& context, ClientRequest request,
                     ResponseHandlers handlers, AsyncClient::Completion done) {
  if (stopped_ || !multi_) {
    return fail(std::move(done), core::Error(detail::describeFailure(request, "client stopped"), core::ErrorKind::closed));
  }
  if (auto why = context.err()) return fail(std::move(done), why->wrap(detail::describeFailure(request, "request not sent")));
  auto transfer = std::make_shared<AsyncTransfer>(context, std::move(request), std::move(handlers), std::move(done));
  transfer->easy = takeEasyHandle();
  if (!transfer->easy) {
    auto error = core::Error(detail::describeFailure(transfer->request, "cannot create transfer"), core::ErrorKind::transport);
    return fail(std::move(transfer->done), std::move(error));
  }
  CURL* easy = transfer->easy;
  transfer->headers = detail::headerList(transfer->request.headers);
  detail::configureTransfer(easy, options, transfer->request, transfer->headers, transfer->transfer, transfer->errorText);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  if (options.maxIdleConnections == 0) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  maxIdle_ = std::max(maxIdle_, static_cast<long>(options.maxIdleConnections));
  transfers_.emplace(easy, transfer);
  watchCancellation(transfer);
  queued_.push_back(transfer);
  if (!addPosted_) {
    addPosted_ = true;
    asio::post(io_, [this] { addQueued(); });
  }
}

// New transfers join libcurl once the replies already waiting on the loop have been read, so
// that they find those replies' connections idle instead of opening new ones.
void CurlLoop::addQueued() {
  addPosted_ = false;
  auto queued = std::move(queued_);
  queued_.clear();
  adding_ = true;
  for (auto& transfer : queued) {
    if (!multi_ || !transfers_.contains(transfer->easy)) continue;  // cancelled, or the loop stopped
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
      auto error = core::Error(detail::describeFailure(transfer->request, "cannot start transfer"), core::ErrorKind::transport);
      finish(transfer, core::fail(std::move(error)));
    }
  }
  adding_ = false;
  // The new transfers start now rather than one loop turn later.
  if (std::exchange(timeoutDue_, false) && !stopped_) act(CURL_SOCKET_TIMEOUT, 0);
}

// A caller that goes away stops its transfer from the loop's thread.
void CurlLoop::watchCancellation(const TransferPointer& transfer) {
  std::weak_ptr<AsyncTransfer> weak = transfer;
  transfer->cancelWatch = transfer->transfer.context().onDone([this, weak, link = link_] {
    std::lock_guard lock(link->mu);
    if (!link->io) return;
    asio::post(*link->io, [this, weak] {
      auto ended = weak.lock();
      if (!ended || !transfers_.contains(ended->easy)) return;
      auto failure = ended->transfer.failure(ended->request, std::nullopt, ended->errorText);
      finish(ended, core::fail(std::move(*failure)));
    });
  });
}

void CurlLoop::fail(AsyncClient::Completion done, core::Error error) {
  asio::post(io_, [done = std::move(done), error = std::move(error)] { done(core::fail(error)); });
}

int CurlLoop::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto& loop = *static_cast<CurlLoop*>(self);
  auto found = loop.sockets_.find(fd);
  if (found == loop.sockets_.end()) return 0;  // every connection is opened through onOpenSocket
  auto& watched = found->second;
  watched->wanted = what == CURL_POLL_REMOVE ? 0 : what;
  if (watched->wanted == 0) {
    error_code ignored;
    watched->socket.cancel(ignored);  // an idle connection keeps no wait, so the loop may end
  }
  loop.arm(watched);
  return 0;
}

// libcurl moves its deadline often during a transfer. The loop's timer is only moved earlier;
// firing before the deadline just sets it again, which costs less than re-arming on every move.
int CurlLoop::onTimer(CURLM*, long millis, void* self) {
  auto& loop = *static_cast<CurlLoop*>(self);
  if (millis < 0) {
    loop.deadline_.reset();
    return 0;
  }
  if (millis == 0) {
    // Never act from inside libcurl: a timeout already due runs once adding transfers ends, or
    // else on the loop's next turn.
    loop.deadline_.reset();
    if (loop.adding_) {
      loop.timeoutDue_ = true;
      return 0;
    }
    if (!loop.timeoutPosted_) {
      loop.timeoutPosted_ = true;
      asio::post(loop.io_, [&loop] {
        loop.timeoutPosted_ = false;
        if (!loop.stopped_) loop.act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  loop.deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  if (!loop.timerArmed_ || loop.timer_.expiry() > *loop.deadline_) loop.armTimer(*loop.deadline_);
  return 0;
}

void CurlLoop::armTimer(std::chrono::steady_clock::time_point when) {
  timerArmed_ = true;
  timer_.expires_at(when);
  timer_.async_wait([this](error_code error) {
    if (error) return;  // moved, or the loop stopped; whoever moved it armed it again
    timerArmed_ = false;
    if (!deadline_) return;
    if (std::chrono::steady_clock::now() < *deadline_) return armTimer(*deadline_);
    deadline_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

curl_socket_t CurlLoop::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto& loop = *static_cast<CurlLoop*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
  auto watched = std::make_shared<WatchedSocket>(loop.io_);
  error_code error;
  watched->socket.open(address->family == AF_INET6 ? tcp::v6() : tcp::v4(), error);
  if (error) return CURL_SOCKET_BAD;
  auto fd = watched->socket.native_handle();
  loop.sockets_[fd] = std::move(watched);
  return fd;
}

int CurlLoop::onCloseSocket(void* self, curl_socket_t fd) {
  auto& loop = *static_cast<CurlLoop*>(self);
  auto found = loop.sockets_.find(fd);
  if (found == loop.sockets_.end()) return 0;
  found->second->closed = true;
  error_code ignored;
  found->second->socket.close(ignored);
  loop.sockets_.erase(found);
  return 0;
}

void CurlLoop::arm(const std::shared_ptr<WatchedSocket>& watched) {
  if ((watched->wanted & CURL_POLL_IN) && !watched->readWaiting) {
    watched->readWaiting = true;
    watched->socket.async_wait(tcp::socket::wait_read, [this, watched](error_code error) {
      watched->readWaiting = false;
      onReady(watched, CURL_CSELECT_IN, error);
    });
  }
  if ((watched->wanted & CURL_POLL_OUT) && !watched->writeWaiting) {
    watched->writeWaiting = true;
    watched->socket.async_wait(tcp::socket::wait_write, [this, watched](error_code error) {
      watched->writeWaiting = false;
      onReady(watched, CURL_CSELECT_OUT, error);
    });
  }
}

void CurlLoop::onReady(const std::shared_ptr<WatchedSocket>& watched, int direction, error_code error) {
  if (watched->closed) return;
  // A wait cancelled while the socket went idle comes back here; one wanted again is renewed.
  if (error == asio::error::operation_aborted) return arm(watched);
  int bit = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(watched->wanted & bit)) return;
  act(watched->socket.native_handle(), direction | (error ? CURL_CSELECT_ERR : 0));
  if (!watched->closed) arm(watched);
}

void CurlLoop::act(curl_socket_t fd, int events) {
  if (!multi_) return;
  limitIdleConnections();
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collectFinished();
}

// libcurl's cache limit counts the connections in use too, so a fixed limit would close almost
// every connection under load. The limit is the transfers in flight, less the one about to end,
// plus the idle connections wanted: a connection returned to the cache is closed only when more
// than that many would be idle.
void CurlLoop::limitIdleConnections() {
  long limit = std::max<long>(maxIdle_, static_cast<long>(transfers_.size()) - 1 + maxIdle_);
  if (limit == maxConnects_) return;
  maxConnects_ = limit;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limit);
}

void CurlLoop::collectFinished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto found = transfers_.find(message->easy_handle);
    if (found == transfers_.end()) continue;
    auto transfer = found->second;
    auto failure = transfer->transfer.failure(transfer->request, message->data.result, transfer->errorText);
    if (failure) {
      finish(transfer, core::fail(std::move(*failure)));
    } else {
      finish(transfer, transfer->transfer.response());
    }
  }
}

void CurlLoop::finish(const TransferPointer& transfer, core::Result<ClientResponse> result) {
  curl_multi_remove_handle(multi_, transfer->easy);
  transfers_.erase(transfer->easy);
  returnEasyHandle(std::exchange(transfer->easy, nullptr));
  transfer->cancelWatch.reset();
  auto done = std::move(transfer->done);
  if (done) done(std::move(result));
}

void CurlLoop::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(link_->mu);
    link_->io = nullptr;
  }
  auto remaining = transfers_;
  for (auto& [easy, transfer] : remaining) {
    auto error = core::Error(detail::describeFailure(transfer->request, "client stopped"), core::ErrorKind::closed);
    finish(transfer, core::fail(std::move(error)));
  }
  release();
}

void CurlLoop::shutdown() {
  stopped_ = true;
  {
    std::lock_guard lock(link_->mu);
    link_->io = nullptr;
  }
  for (auto& [easy, transfer] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->cancelWatch.reset();
  }
  transfers_.clear();
  release();
}

// Easy handles are kept for the next transfers: making one anew costs more than the transfer.
CURL* CurlLoop::takeEasyHandle() {
  if (spareEasy_.empty()) return curl_easy_init();
  CURL* easy = spareEasy_.back();
  spareEasy_.pop_back();
  return easy;
}

void CurlLoop::returnEasyHandle(CURL* easy) {
  if (!multi_ || spareEasy_.size() >= kSpareEasyHandles) return curl_easy_cleanup(easy);
  curl_easy_reset(easy);
  spareEasy_.push_back(easy);
}

// Closes the idle connections and the timer; nothing of the loop's stays waiting.
void CurlLoop::release() {
  for (CURL* easy : spareEasy_) curl_easy_cleanup(easy);
  spareEasy_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  queued_.clear();
  deadline_.reset();
  timer_.cancel();
  for (auto& [fd, watched] : sockets_) {
    watched->closed = true;
    error_code ignored;
    watched->socket.close(ignored);
  }
  sockets_.clear();
}

}  // namespace

AsyncClient::AsyncClient(ClientOptions options) : options_(options) { detail::initCurlOnce(); }

void AsyncClient::start(EventLoop& loop, const core::Context& context, ClientRequest request,
                        ResponseHandlers handlers, Completion done) const {
  asio::use_service<CurlLoop>(loop.io()).start(options_, context, std::move(request), std::move(handlers),
                                                 std::move(done));
}

void stopTransfers(EventLoop& loop) {
  if (asio::has_service<CurlLoop>(loop.io())) asio::use_service<CurlLoop>(loop.io()).stop();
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
  std::thread thread{[this] { io.run(); }};
};

EventLoopThread::EventLoopThread() : impl_(std::make_unique<Impl>()) {}

EventLoopThread::~EventLoopThread() {
  asio::post(impl_->io, [this] { stopTransfers(impl_->loop); });
  impl_->work.reset();
  impl_->thread.join();
}

EventLoop& EventLoopThread::loop() { return impl_->loop; }

}  // namespace tavrin::http
