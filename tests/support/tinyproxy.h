// A tinyproxy process for tests of clients that tunnel through an HTTP proxy: listening on
// 127.0.0.1 at a free port, taking clients from 127.0.0.1 only, and allowing CONNECT to port 443
// and the given ports only. Its configuration and log live in a folder of its own, removed with
// the fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tavrin::testing {

class Tinyproxy {
 public:
  // The program's path, or "" when tinyproxy is not installed (the test then skips).
  static std::string program();

  // Starts tinyproxy and waits until it accepts connections; check running().
  explicit Tinyproxy(const std::vector<std::uint16_t>& connectPorts);
  ~Tinyproxy();  // stops it and removes its folder
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool running() const { return running_; }
  std::uint16_t port() const { return port_; }
  // Its configuration and log; removed when the fixture ends.
  const std::filesystem::path& folder() const { return folder_; }
  // Its log so far (tinyproxy writes it in blocks), to explain a failure.
  std::string log() const;

 private:
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
};

}  // namespace tavrin::testing
