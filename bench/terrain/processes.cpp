/*
 * Runs commands, and runs the benchmark's work in a child process group that can be ended as a
 * whole. `holdStopSignals` must come before `runSupervised`, whose sigwait needs those signals
 * blocked; children unblock them again before doing their own work.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tavrin::bench {

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

// A child inherits the blocked signals, even through exec, and would otherwise not react to
// SIGTERM.
void releaseSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A worker killed by signal 9 gives 137, as in a shell.
int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Ends the group and reaps all of it; orphans come back to this process as it is their subreaper.
void endGroup(pid_t group) {
  ::kill(-group, SIGKILL);
  // Ends when waitpid fails for a reason other than an interruption, normally because no child is
  // left in the group.
  while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
  }
}

}  // namespace

int run(const std::vector<std::string>& arguments, bool quiet) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    releaseSignals();
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // 127 also stands for a command that could not be started; -1 means a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void holdStopSignals() {
  sigset_t held = stopSignals();
  sigaddset(&held, SIGCHLD);  // to wait for the worker and a signal at once
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

int runSupervised(const std::function<int()>& work) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Text still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  pid_t worker = ::fork();
  if (worker < 0) return 1;
  if (worker == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    releaseSignals();
    int status = work();
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::setpgid(worker, worker);
  sigset_t awaited = stopSignals();
  sigaddset(&awaited, SIGCHLD);
  for (;;) {
    int signal = 0;
    sigwait(&awaited, &signal);
    int status = 0;
    // SIGCHLD may come from an adopted orphan; waitpid then returns 0 and the loop waits on.
    if (signal == SIGCHLD && ::waitpid(worker, &status, WNOHANG) == worker) {
      endGroup(worker);
      return exitStatus(status);
    }
    if (signal != SIGCHLD) {
      endGroup(worker);
      return 128 + signal;
    }
  }
}

}  // namespace tavrin::bench
