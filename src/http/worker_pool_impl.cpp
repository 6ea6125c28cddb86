#include "http/worker_pool_impl.h"

#include <algorithm>

namespace tavrin::http::detail {

WorkerPool::WorkerPool(std::chrono::milliseconds keepIdle) : keepIdle_(keepIdle) {}

WorkerPool::~WorkerPool() { joinAll(); }

void WorkerPool::submit(std::move_only_function<void()> task) {
  std::vector<std::thread> ended;
  bool wakeIdle = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // Reap threads that left after idling, so the list does not grow without end.
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    if (idle_ >= tasks_.size()) {
      wakeIdle = true;
    } else {
      threads_.emplace_back([this] { run(); });
    }
  }
  // Woken after the lock is released, so the worker does not wake only to wait for it.
  if (wakeIdle) wake_.notify_one();
  for (auto& thread : ended) thread.join();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woke = wake_.wait_for(lock, keepIdle_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woke) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before counting as idle
    lock.lock();
  }
}

void WorkerPool::joinAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace tavrin::http::detail
