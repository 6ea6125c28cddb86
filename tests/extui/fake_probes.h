// A fake bounded reader standing in for the candidate ports, with a manual clock, so that
// resolver tests need no sockets and no waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extui/reader.h"
#include "extui/upstream.h"

namespace tavrin::extui::testing {

class ManualClock {
 public:
  core::SteadyClock::time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }
  Clock function() {
    return [this] { return now(); };
  }

 private:
  core::SteadyClock::time_point start_ = core::SteadyClock::now();
  std::atomic<long long> offset_{0};
};

// Ports in `gamePorts` answer the three probes as ExtUI does; the others refuse the connection.
// While held, every probe blocks until released or until its context ends.
class FakeProbes {
 public:
  explicit FakeProbes(std::set<std::string> gamePorts = {}) : gamePorts_(std::move(gamePorts)) {}

  ReadFunc reader();
  void setGamePorts(std::set<std::string> ports);

  void hold();
  void release();
  // Blocks until `count` probes have started.
  void awaitStarted(std::size_t count);

  std::vector<std::string> urls() const;
  std::size_t running() const;

 private:
  core::Result<ReadReply> read(const core::Context& context, const std::string& url);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> gamePorts_;
  std::vector<std::string> urls_;
  bool held_ = false;
  std::size_t running_ = 0;
};

}  // namespace tavrin::extui::testing
