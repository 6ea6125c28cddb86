// Start-up time: from spawning the Bridge, with an empty home (no store yet), to its ready line on
// standard error. Beside it, in the same run, the time to spawn the same program for its help
// text, which is what loading the program costs before any start-up work.
//
//   startup_time PATH-TO-tavrin-bridge [runs=21]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The caller owns `stderrFd` and closes it. A `pid` of -1 means nothing was started, though the
// pipe may still be open.
struct Child {
  pid_t pid = -1;
  int stderrFd = -1;
};

Child spawn(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its standard
  // error does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The program name goes in before any pointers are taken, since inserting moves the strings.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);  // earlier entries win in getenv
  // Pointers are gathered only now that `envText` has stopped growing; growth could move the
  // strings they point into.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  // posix_spawn returns its error and may leave the pid unspecified on failure, so it is set back
  // to -1.
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, the reader would never see the pipe close when the
  // child exits.
  close(fds[1]);
  child.stderrFd = fds[0];
  return child;
}

// Reads standard error until `text` appears or it closes; false on timeout or close.
bool waitFor(int fd, const std::string& text) {
  // Output is gathered across reads, so a text split between two of them is still found.
  std::string seen;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  // The 10 s limit applies to each wait for more output, not to the whole call.
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

// The values must not be empty. Of 21 it takes the eleventh; an even count gives the upper middle
// one.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: startup_time PATH-TO-tavrin-bridge [runs]\n", stderr);
    return 2;
  }
  std::string program = argv[1];
  // Text that is not a number reads as 0 and becomes 1 run, so the medians have a value.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  std::vector<double> ready, help;
  for (int i = 0; i < runs; ++i) {
    // A new home for each run, so no start finds a store left by an earlier one. mkdtemp rewrites
    // the pattern in place, hence the array.
    char pattern[] = "/tmp/tavrin-startup-XXXXXX";
    std::filesystem::path home = mkdtemp(pattern);
    std::filesystem::create_directories(home / "run");
    std::filesystem::create_directories(home / "cache");
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "XDG_CACHE_HOME=" + (home / "cache").string(), "DISPLAY=", "WAYLAND_DISPLAY="};

    auto start = Clock::now();
    Child bridge = spawn(program, {"-listen=127.0.0.1:0"}, env);
    bool up = bridge.pid > 0 && waitFor(bridge.stderrFd, "Tavrin Bridge ready");
    // Taken before the child is stopped, so its shutdown is not counted.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (bridge.pid > 0) {
      kill(bridge.pid, SIGTERM);
      waitpid(bridge.pid, nullptr, 0);
    }
    close(bridge.stderrFd);
    if (!up) {
      std::fprintf(stderr, "run %d: no ready line\n", i + 1);
      std::filesystem::remove_all(home);
      return 1;
    }
    ready.push_back(ms);

    start = Clock::now();
    Child helpRun = spawn(program, {"-h"}, env);
    if (helpRun.pid > 0) waitpid(helpRun.pid, nullptr, 0);
    help.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    close(helpRun.stderrFd);
    std::filesystem::remove_all(home);
  }
  double readyMs = median(ready), helpMs = median(help);
  // A median of 40 ms prints as 0.80 of the goal.
  std::printf("start-up to the ready line, empty store: median %.1f ms of %d runs (min %.1f, max %.1f); goal 50 ms "
              "(%.2f of it)\n",
              readyMs, runs, *std::min_element(ready.begin(), ready.end()),
              *std::max_element(ready.begin(), ready.end()), readyMs / 50.0);
  std::printf("spawning the same program for its help text: median %.1f ms; start-up work beyond it %.1f ms\n", helpMs,
              readyMs - helpMs);
  return 0;
}
