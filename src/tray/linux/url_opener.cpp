#include "tray/linux/url_opener.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/log.h"

extern char** environ;

namespace tavrin::tray::freedesktop {
namespace {

void logFailure(const std::string& destination, const std::string& code) {
  core::Logger::process().warn("failed to open fixed tray destination", {{"destination", destination}, {"code", code}});
}

// The opener (and the browser it may start) gets a clean signal state and none of the Bridge's
// descriptors beyond the standard three, so a listening socket never outlives the Bridge.
int spawnOpener(const std::string& program, const std::string& destination, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"xdg-open", destination.c_str(), nullptr};
  int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

void reap(pid_t pid, const std::string& destination) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) logFailure(destination, "exit " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) logFailure(destination, "signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

void UrlOpener::open(const std::string& destination) const {
  pid_t pid = -1;
  if (int error = spawnOpener(program_, destination, pid); error != 0) {
    logFailure(destination, std::string("spawn: ") + std::strerror(error));
    return;
  }
  try {
    std::thread([pid, destination] { reap(pid, destination); }).detach();
  } catch (const std::system_error&) {
    reap(pid, destination);  // no thread to spare: wait here rather than leave a zombie
  }
}

}  // namespace tavrin::tray::freedesktop
