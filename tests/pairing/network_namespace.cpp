/*
 * Runs a test body in a forked child with its own network namespace, so the parent never leaves
 * the original one. The child unshares, configures interfaces through runIP, runs the body and
 * exits. Its exit status is the only result passed back: 0 means passed, kUnavailableStatus
 * unavailable, and anything else, including death by signal, failed.
 */
#include "network_namespace.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace tavrin::pairing::testing {

namespace {

// Must differ from 0 and 1, which carry the result of the body.
constexpr int kUnavailableStatus = 77;
constexpr unsigned kChildDeadlineSeconds = 120;

// Runs "ip" with fixed arguments (no shell); true when it exits with 0.
bool runIP(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {"ip"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These pointers refer into words, which must not change until the spawn.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void childMain(const std::vector<std::vector<std::string>>& setup, const std::function<void()>& body) {
  alarm(kChildDeadlineSeconds);  // a hung child ends by signal, which the parent reports as a failure
  if (unshare(CLONE_NEWNET) != 0) _exit(kUnavailableStatus);
  if (!runIP({"link", "set", "lo", "up"})) _exit(kUnavailableStatus);
  for (const auto& step : setup) {
    if (!runIP(step)) _exit(kUnavailableStatus);
  }
  body();
  // _exit doesn't flush stdio, so failure messages still buffered would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

NamespaceRun runInNetworkNamespace(const std::vector<std::vector<std::string>>& setup,
                                   const std::function<void()>& body) {
  // Text left in the buffers would be copied by fork and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return NamespaceRun::unavailable;
  if (pid == 0) childMain(setup, body);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return NamespaceRun::failed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailableStatus) return NamespaceRun::unavailable;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? NamespaceRun::passed : NamespaceRun::failed;
}

// The order matters: the first step creates both ends, which the later ones configure.
std::vector<std::vector<std::string>> vethWithAddress(const std::string& address) {
  return {{"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
          {"addr", "add", address, "dev", "lan0"},
          {"link", "set", "lan0", "up"},
          {"link", "set", "lan1", "up"}};
}

}  // namespace tavrin::pairing::testing
