// Threads that run request handlers, so that a handler may block on file I/O or an upstream read
// without holding up the connection loop. Threads are made on demand and kept a while for reuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::http::detail {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds keepIdle = std::chrono::seconds(30));
  ~WorkerPool();  // joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle thread, or on a new one when none is idle.
  void submit(std::move_only_function<void()> task);
  // Waits until every task has finished and every thread has ended. Later submits run nothing.
  void joinAll();

 private:
  void run();

  std::chrono::milliseconds keepIdle_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended on their own, to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin::http::detail
