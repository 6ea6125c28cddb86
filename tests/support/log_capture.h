// Captures the process log's lines for one test.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace tavrin::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = core::Logger::process().setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::Logger::process().setSink(std::move(previous_)); }

  // The lines without their time stamp ("INFO message key=value").
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      auto start = line.find(' ', line.find(' ') + 1) + 1;  // after date and time
      auto text = line.substr(start);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }

  // True once a line holding `text` was logged, polling until `timeout`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      {
        std::lock_guard lock(mu_);
        for (const auto& line : lines_) {
          if (line.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  core::LogSink previous_;
};

}  // namespace tavrin::testing
