#include "tray/linux/url_opener.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"

extern char** environ;

namespace tavrin::tray::freedesktop {
namespace {

void logFailure(const std::string& destination, const std::string& code) {
  core::Logger::process().warn("failed to open fixed tray destination", {{"destination", destination}, {"code", code}});
}

// The user's own systemd instance answers here; without it a scope cannot be made.
bool userSystemdRuns() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  return ::access((std::string(runtime) + "/systemd/private").c_str(), F_OK) == 0;
}

// The opener (and the browser it may start) gets a session of its own, a clean signal state, and
// none of the Bridge's descriptors: its standard streams are /dev/null, so a listening socket
// never outlives the Bridge and the browser's messages never reach the Bridge's log.
int spawnDetached(const std::vector<const char*>& argv, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  int error = posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv.data()), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// In a scope of its own when the user's systemd can make one, else directly.
int spawnOpener(const std::string& scopeRunner, const std::string& program, const std::string& destination,
                pid_t& pid) {
  if (userSystemdRuns()) {
    const std::vector<const char*> scoped = {scopeRunner.c_str(), "--user", "--scope", "--quiet", "--collect",
                                             "--", program.c_str(), destination.c_str(), nullptr};
    if (int error = spawnDetached(scoped, pid); error != ENOENT) return error;
  }
  return spawnDetached({program.c_str(), destination.c_str(), nullptr}, pid);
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
  if (int error = spawnOpener(scopeRunner_, program_, destination, pid); error != 0) {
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
