/*
 * Starts a program with its standard error on a pipe and gathers that text in output_ while a test
 * waits for a line or for the exit. Reading happens only inside the two wait calls, through
 * readSome; no thread does it in the background. pid_ and exited_ together decide whether the
 * process may still be signalled or reaped. The free functions below stand apart: a raw HTTP
 * exchange and the setup of a private network namespace.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace tavrin::testing {

namespace {

// Keys entries by the text before '=', so a later one replaces an earlier: A=1 from the
// environment and A=2 from the overrides leave only A=2. An entry without '=' is keyed by its
// whole text.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    merged[text.substr(0, text.find('='))] = text;
  }
  for (const auto& text : overrides) merged[text.substr(0, text.find('='))] = text;
  std::vector<std::string> result;
  for (auto& [name, text] : merged) result.push_back(text);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 copy on standard error
  // does not carry the flag. If this fails, pid_ and stderrFd_ stay -1 and the destructor has
  // nothing to do.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers lead into argvText, which must be complete by now, because growing it could
  // move the strings.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envText = mergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or the pipe would never report end of file after the
  // child is gone.
  close(pipeFds[1]);
  stderrFd_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left behind.
    waitpid(pid_, nullptr, 0);
  }
  if (stderrFd_ >= 0) close(stderrFd_);
}

// Appends at most 4096 bytes. False covers a timeout, an error and end of file alike.
bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
  pollfd fd{stderrFd_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  ssize_t count = read(stderrFd_, buffer, sizeof buffer);
  if (count <= 0) return false;
  output_.append(buffer, static_cast<size_t>(count));
  return true;
}

std::string ChildProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches everything gathered so far, so a line that arrived during an earlier wait is found
    // at once.
    auto found = output_.find(text);
    if (found != std::string::npos) {
      auto start = output_.rfind('\n', found);
      start = start == std::string::npos ? 0 : start + 1;
      // With "a\nready 80\nb" and the text "ready", the match is at 2, the newline before it at 1
      // and the next at 10, giving the 8 characters "ready 80".
      return output_.substr(start, output_.find('\n', found) - start);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) {
      if (std::chrono::steady_clock::now() >= deadline) return "";
    }
  }
}

void ChildProcess::signal(int number) {
  // Once the child is reaped, the system may give its pid to another process, hence the check of
  // exited_.
  if (pid_ > 0 && !exited_) kill(pid_, number);
}

int ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Collects what the child wrote just before it ended and is still in the pipe.
      while (readSome(std::chrono::milliseconds(0))) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reading while waiting keeps the pipe from filling up, which would block the child in a write
    // and keep it from exiting.
    readSome(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string httpExchange(const std::string& host, int port, const std::string& request,
                         std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buffer[8192];
    // Reads until the peer closes or stays silent for the timeout, which applies to each wait and
    // not to the whole exchange. A connection kept open therefore costs one full timeout before
    // the reply is returned.
    while (poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      reply.append(buffer, static_cast<size_t>(count));
    }
  }
  close(fd);
  return reply;
}

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Setting the flags replaces the whole set, so the current ones are read first and only IFF_UP
  // is added.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// The order matters: a new namespace starts with its loopback down, and if unshare fails the
// current namespace is left untouched.
bool enterPrivateNetworkNamespace() { return unshare(CLONE_NEWNET) == 0 && bringLoopbackUp(); }

}  // namespace tavrin::testing
