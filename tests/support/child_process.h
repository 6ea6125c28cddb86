// Runs a program as a child process for end-to-end tests, with its standard error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrin::testing {

class ChildProcess {
 public:
  // `env` entries "NAME=value" replace or add to the test's own environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard error until a line contains `text` or the time is up; returns that line or "".
  std::string waitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Everything read from standard error so far.
  const std::string& output() const { return output_; }

  pid_t pid() const { return pid_; }
  void signal(int number);
  // The exit status, or -1 when the child did not end in time (or died by a signal).
  int waitForExit(std::chrono::milliseconds timeout);

 private:
  bool readSome(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string output_;
  bool exited_ = false;
};

// One HTTP/1.1 exchange over a fresh connection; returns the whole raw reply ("" on failure).
std::string httpExchange(const std::string& host, int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Moves the calling process into a network namespace of its own with loopback up. Call before any
// thread starts. False when the system does not allow it (not root).
bool enterPrivateNetworkNamespace();
// Brings the loopback interface of the current network namespace up.
bool bringLoopbackUp();

}  // namespace tavrin::testing
