// Fixtures for the fault tests: the Bridge as a child process in a home folder of its own, a
// plain socket client that tolerates a server that answers early or goes away, and polling of
// the cache status document.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "support/child_process.h"

namespace tavrin::faults {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;  // the sanitizers' own memory hides the program's
#else
inline constexpr bool sanitized = false;
#endif

// A memory figure of a process from /proc/<pid>/status ("VmHWM:", "VmRSS:"), in KiB; 0 when unknown.
long statusKiB(pid_t pid, std::string_view field);

// The Origin the Bridge admits by default; cache changes need it.
inline constexpr const char* appOrigin = "https://tavrin.app";

// A temporary home with the runtime and cache folders of one user; removed at the end.
class BridgeHome {
 public:
  BridgeHome();
  ~BridgeHome();
  const std::string& path() const { return path_; }
  std::string cacheDir() const { return path_ + "/cache"; }
  std::string storeRoot() const { return cacheDir() + "/Tavrin/TavrinTerrain"; }
  std::string objectsDir() const { return storeRoot() + "/objects"; }

  // Starts `program` (a name in the build folder) with this home's folders and no desktop.
  std::unique_ptr<testing::ChildProcess> start(const std::string& program, std::vector<std::string> env = {}) const;

 private:
  std::string path_;
};

// The port of the "Tavrin Bridge ready" line, or 0 when it did not come.
int readyPort(testing::ChildProcess& bridge);

// One client connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // False when the peer closed or reset the connection before everything was sent.
  bool send(std::string_view bytes);
  // One whole reply (headers and a Content-Length body); "" when none came in time.
  std::string readReply(std::chrono::milliseconds timeout = 10s);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A request with the Host header the Bridge expects and, when `origin` is set, an Origin.
std::string request(const std::string& method, const std::string& target, int port, const std::string& body = "",
                    const char* origin = appOrigin);
// One request on a fresh connection; the reply or "".
std::string exchange(int port, const std::string& method, const std::string& target, const std::string& body = "");
int statusOf(const std::string& reply);
std::string bodyOf(const std::string& reply);

// The cache status document, or null when it could not be read.
boost::json::value cacheStatus(int port);
// The entry of one map in a status document (null when absent), and its state ("" then).
boost::json::value mapEntry(const boost::json::value& status, std::string_view id);
std::string mapState(const boost::json::value& status, std::string_view id);
// Polls the status until `condition` holds; the last document read (check it again).
template <class Condition>
boost::json::value statusWhen(int port, Condition condition, std::chrono::seconds timeout = 30s);
// A pass of this process has ended: its time is known and the store is neither checking nor syncing.
bool passEnded(const boost::json::value& status);

// Files in `folder` whose names end in `suffix`.
std::vector<std::string> filesEndingIn(const std::string& folder, std::string_view suffix);
std::string readWhole(const std::string& file);
// -1 when the file does not exist.
long long sizeOf(const std::string& file);

template <class Condition>
boost::json::value statusWhen(int port, Condition condition, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  boost::json::value status;
  while (std::chrono::steady_clock::now() < until) {
    status = cacheStatus(port);
    if (!status.is_null() && condition(status)) return status;
    std::this_thread::sleep_for(20ms);
  }
  return status;
}

}  // namespace tavrin::faults
