#include "http/client_lookup_impl.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::http::detail {

class LookupJob {
 public:
  LookupJob(std::string host, AddressFamily family, std::function<void(core::Result<Addresses>)> done)
      : host(std::move(host)), family(family), done_(std::move(done)) {}

  bool cancelled() {
    std::lock_guard lock(mu_);
    return !done_;
  }
  void cancel() {
    std::lock_guard lock(mu_);
    done_ = nullptr;
  }
  // Held under the lock, so that `cancel` returns only once `done` has returned.
  void finish(core::Result<Addresses> result) {
    std::lock_guard lock(mu_);
    if (done_) done_(std::move(result));
    done_ = nullptr;
  }

  const std::string host;
  const AddressFamily family;

 private:
  std::mutex mu_;
  std::function<void(core::Result<Addresses>)> done_;
};

namespace {

using tcp = boost::asio::ip::tcp;

core::Result<Addresses> systemLookup(const std::string& host, AddressFamily family) {
  // The blocking form runs getaddrinfo on this thread; the loop is only the resolver's owner.
  thread_local boost::asio::io_context io(1);
  thread_local tcp::resolver resolver(io);
  boost::system::error_code error;
  auto found = resolver.resolve(family == AddressFamily::v6 ? tcp::v6() : tcp::v4(), host, "0",
                                tcp::resolver::numeric_service, error);
  if (error) return core::fail(error.message(), core::ErrorKind::transport);
  Addresses addresses;
  for (const auto& entry : found) addresses.push_back(entry.endpoint().address());
  return addresses;
}

// The process's lookup threads. They start when lookups wait and no thread is free, and end after
// a while without work. Never destroyed: a lookup still running at exit must find it there.
class LookupThreads {
 public:
  static LookupThreads& instance() {
    static auto* threads = new LookupThreads;
    return *threads;
  }

  void submit(const std::shared_ptr<LookupJob>& job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job);
      wake_.notify_one();
      if (queue_.size() <= idle_ || running_ == kMaxLookupThreads || startThread()) return;
      if (running_ > 0) return;  // a running thread takes the job in turn
    }
    // No thread at all could be made: the job fails now rather than wait for nobody.
    job->finish(core::fail("cannot start a lookup thread", core::ErrorKind::transport));
  }

  // Waits until no lookup runs the replaced function, so that its owner may go away after.
  NameLookup replace(NameLookup lookup) {
    std::unique_lock lock(mu_);
    replacementLeft_.wait(lock, [&] { return inReplacement_ == 0; });
    std::swap(lookup, replacement_);
    return lookup;
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(30);

  bool startThread() {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      return false;  // out of threads for now
    }
    ++running_;
    return true;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken = wake_.wait_for(lock, kIdleEnd, [&] { return !queue_.empty(); });
      --idle_;
      if (!woken) break;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      bool replaced = static_cast<bool>(replacement_);
      NameLookup lookup = replaced ? replacement_ : NameLookup(systemLookup);
      if (replaced) ++inReplacement_;
      lock.unlock();
      if (!job->cancelled()) job->finish(lookup(job->host, job->family));
      job.reset();
      lookup = nullptr;
      lock.lock();
      if (replaced && --inReplacement_ == 0) replacementLeft_.notify_all();
    }
    --running_;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<LookupJob>> queue_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  NameLookup replacement_;
  std::size_t inReplacement_ = 0;
  std::condition_variable replacementLeft_;
};

}  // namespace

LookupHandle& LookupHandle::operator=(LookupHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    job_ = std::move(other.job_);
  }
  return *this;
}

void LookupHandle::cancel() {
  if (!job_) return;
  job_->cancel();
  job_.reset();
}

LookupHandle startLookup(std::string host, AddressFamily family, std::function<void(core::Result<Addresses>)> done) {
  auto job = std::make_shared<LookupJob>(std::move(host), family, std::move(done));
  LookupThreads::instance().submit(job);
  return LookupHandle(std::move(job));
}

ScopedNameLookup::ScopedNameLookup(NameLookup lookup)
    : previous_(LookupThreads::instance().replace(std::move(lookup))) {}

ScopedNameLookup::~ScopedNameLookup() { LookupThreads::instance().replace(std::move(previous_)); }

}  // namespace tavrin::http::detail
