/*
 * Starts a private dbus-daemon and plays the desktop's side of the tray protocols on it.
 * PrivateBus owns the daemon and its temporary directory; FakeDesktop connects to the bus and
 * answers calls on a thread of its own. While that thread runs, it alone uses the connection:
 * test-side actions are queued as tasks for it, and handlers store what arrives under mutex_ and
 * then wake the waiting test. The opener stub is separate and reports through files in a
 * directory.
 */
#include "tray/fake_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

// POSIX leaves it to the program to declare this; the daemon is started with the test's own
// environment.
extern char** environ;

namespace tavrin::tray::testing {
namespace {

// The first two strings serve both as bus names and as interface names. The portal's interface has
// a name of its own, given where its object is added.
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* portalName = "org.freedesktop.portal.Desktop";

// The policy lets every client own names and send to others. Without the "own" rule the daemon
// would refuse the names the fake desktop asks for.
std::string busConfig(const std::string& directory) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + directory + "/bus</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Reads one line from `fd` within `timeout`.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  // Returns "" on timeout, end of file or a read error, and drops whatever was read behind the
  // newline.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    // The time left is worked out anew on each pass, so output that trickles in cannot stretch the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// sd-bus allocates both the array and its strings for the caller, so each string is freed once
// copied and the array last. A failed read gives an empty list.
std::vector<std::string> readStrings(sd_bus_message* m) {
  std::vector<std::string> out;
  char** list = nullptr;
  if (sd_bus_message_read_strv(m, &list) < 0) return out;
  for (char** p = list; p && *p; ++p) {
    out.emplace_back(*p);
    free(*p);
  }
  free(list);
  return out;
}

int replyCapabilities(sd_bus_message* m, void*, sd_bus_error*) {
  // The 2 is the number of array elements that follow, as "as" expects.
  return sd_bus_reply_method_return(m, "as", 2, "body", "actions");
}
int replyServerInformation(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "fake", "tests", "1", "1.2");
}
// Even a method without results must be answered, or the caller would wait until its call times
// out.
int replyEmpty(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
int getTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}
int getZero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}
int getNoItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // An element count of 0 appends an empty array.
  return sd_bus_message_append(reply, "as", 0);
}

}  // namespace

bool PrivateBus::available() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty PATH entries are passed over, so the current directory is not searched through them.
    if (!dir.empty() && ::access((dir + "/dbus-daemon").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Any early return leaves address_ empty and pid_ at -1, which is how callers and the destructor
// can tell that no daemon runs.
PrivateBus::PrivateBus() {
  char pattern[] = "/tmp/tavrin-bus-XXXXXX";
  if (!mkdtemp(pattern)) return;
  directory_ = pattern;
  std::ofstream(directory_ + "/session.conf") << busConfig(directory_);
  int pipeFds[2];
  // Close-on-exec keeps the original pipe ends out of the daemon; it gets only the copy made
  // below.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 3 in the child is the one named by --print-address=3.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string daemonLog = directory_ + "/daemon.log";  // its notes on resource limits are noise here
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, daemonLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string config = "--config-file=" + directory_ + "/session.conf";
  // With --nofork the daemon stays the spawned process, so pid_ is the one to signal and to wait
  // for.
  const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=3", nullptr};
  int error = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // After a failed spawn the content of pid_ is unspecified, and the code below and the destructor
  // act on any positive value.
  if (error != 0) pid_ = -1;
  // The parent's write end is closed by now. If it were open, a daemon that died early would not
  // show as end of file and this would wait the full ten seconds.
  if (pid_ > 0) address_ = readLine(pipeFds[0], std::chrono::seconds(10));
  ::close(pipeFds[0]);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!directory_.empty()) std::filesystem::remove_all(directory_);
}

sd_bus* connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // The bus-client flag makes sd-bus send the Hello call that gives the connection its unique
  // name. The caller owns the returned reference.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

FakeDesktop::FakeDesktop(const std::string& busAddress, bool withWatcher) {
  // The tables are static because sd-bus keeps pointing at them after registration. They sit
  // inside the constructor, where the private handlers can be named.
  static const sd_bus_vtable watcherVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", replyEmpty, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", getNoItems, 0, 0),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", getTrue, 0, 0),
      SD_BUS_PROPERTY("ProtocolVersion", "i", getZero, 0, 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable notificationsVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", replyCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", replyServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", replyEmpty, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  bus_ = connectTo(busAddress);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a connection no thread starts, so the wait methods can only time out.
  if (!bus_) return;
  sd_bus_slot* slot = nullptr;
  sd_bus_add_object_vtable(bus_, &slot, "/StatusNotifierWatcher", watcherName, watcherVtable, this);
  // One slot variable is reused, so each value is saved before the next call overwrites it. The
  // destructor releases them.
  slots_.push_back(slot);
  sd_bus_add_object_vtable(bus_, &slot, "/org/freedesktop/Notifications", notificationsName, notificationsVtable, this);
  slots_.push_back(slot);
  static const sd_bus_vtable portalVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("OpenURI", "ssa{sv}", "o", openURI, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  // The portal object exists from the start; callers using the portal's bus name reach it only
  // after offerPortal has claimed that name.
  sd_bus_add_object_vtable(bus_, &slot, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                           portalVtable, this);
  slots_.push_back(slot);
  // Names are requested after the objects are in place, so a client that sees a name appear finds
  // its methods there. The thread is not running yet, so the connection may be used directly.
  sd_bus_request_name(bus_, notificationsName, 0);
  if (withWatcher) sd_bus_request_name(bus_, watcherName, 0);
  thread_ = std::thread([this] { serve(); });
}

FakeDesktop::~FakeDesktop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    // Wakes the loop from its poll; otherwise the join could take up to the one-second poll limit.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  // The thread has been joined, so the connection can be used here. The slots go before the bus
  // they belong to.
  for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
  if (bus_) sd_bus_flush_close_unref(bus_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void FakeDesktop::serve() {
  for (;;) {
    std::vector<std::function<void(sd_bus*)>> tasks;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Tasks are taken out under the lock but run without it, so new ones can be queued meanwhile
      // and handlers can lock the mutex.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(bus_);
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    // A positive result means something was processed and more may be waiting, so the loop sleeps
    // only once sd-bus reports nothing left to do.
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, 1000);
    std::uint64_t drained;
    // Resets the wake counter. The descriptor is non-blocking, so this returns at once when poll
    // ended for another reason.
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
  }
}

// Blocks until the loop thread has run the task. It needs that thread running and must not be
// called from it, since it would wait for itself.
void FakeDesktop::runOnLoop(std::function<void(sd_bus*)> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    // Capturing locals by reference works because this function waits for the task before
    // returning.
    tasks_.push_back([&](sd_bus* bus) {
      task(bus);
      done.set_value();
    });
  }
  const std::uint64_t one = 1;
  // The write follows the queueing, so the loop finds the task when it wakes.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  finished.wait();
}

void FakeDesktop::claimWatcher() {
  // The request waits for the bus's answer on the loop thread, so the bus has dealt with it when
  // this method returns.
  runOnLoop([](sd_bus* bus) { sd_bus_request_name(bus, watcherName, 0); });
}

void FakeDesktop::offerPortal() {
  runOnLoop([](sd_bus* bus) { sd_bus_request_name(bus, portalName, 0); });
}

void FakeDesktop::withdrawPortal() {
  runOnLoop([](sd_bus* bus) { sd_bus_release_name(bus, portalName); });
}

void FakeDesktop::restartWatcher() {
  // Both steps share one task, so no incoming call is handled between them, yet the bus still
  // announces two owner changes.
  runOnLoop([](sd_bus* bus) {
    sd_bus_release_name(bus, watcherName);
    sd_bus_request_name(bus, watcherName, 0);
  });
}

void FakeDesktop::invokeAction(std::uint32_t id, const std::string& key) {
  runOnLoop([&](sd_bus* bus) {
    sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", notificationsName, "ActionInvoked", "us", id, key.c_str());
  });
}

int FakeDesktop::registerItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeDesktop*>(userdata);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  // A negative return makes sd-bus answer the caller with an error.
  if (r < 0) return r;
  {
    std::lock_guard lock(self->mutex_);
    // The strings belong to the message, so they are copied into the record. The sender is the
    // caller's unique bus name, whatever service it passed.
    self->registrations_.push_back({service, sd_bus_message_get_sender(m)});
  }
  self->changed_.notify_all();
  return sd_bus_reply_method_return(m, "");
}

int FakeDesktop::notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeDesktop*>(userdata);
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  std::uint32_t replaces = 0;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  // The reader now stands on the actions array. The hints and the timeout behind it are left
  // unread.
  ShownNotification shown{0, summary, body, readStrings(m)};
  {
    std::lock_guard lock(self->mutex_);
    // Ids count from 1 in order of arrival. The replaces id plays no part, so a replacing call
    // also gets a new entry.
    shown.id = static_cast<std::uint32_t>(self->notifications_.size() + 1);
    self->notifications_.push_back(shown);
  }
  self->changed_.notify_all();
  return sd_bus_reply_method_return(m, "u", shown.id);
}

int FakeDesktop::openURI(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeDesktop*>(userdata);
  const char *parent = nullptr, *uri = nullptr;
  int r = sd_bus_message_read(m, "ss", &parent, &uri);
  if (r < 0) return r;
  {
    std::lock_guard lock(self->mutex_);
    self->portalCalls_.push_back(std::string(parent) + " " + uri);
  }
  self->changed_.notify_all();
  // The request handle is the same for every call.
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/portal/desktop/request/1/t");
}

bool FakeDesktop::waitForPortalCalls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts run from construction, so this returns at once if enough calls came earlier.
  return changed_.wait_for(lock, timeout, [&] { return portalCalls_.size() >= count; });
}

std::vector<std::string> FakeDesktop::portalCalls() {
  std::lock_guard lock(mutex_);
  return portalCalls_;
}

bool FakeDesktop::waitForRegistrations(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return registrations_.size() >= count; });
}

bool FakeDesktop::waitForNotifications(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
}

std::vector<Registration> FakeDesktop::registrations() {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::vector<ShownNotification> FakeDesktop::notifications() {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::string waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The closing newline is the sign that the writer has finished its line; a file without one is
    // read again. The do loop checks at least once, even with a zero timeout.
    if (!text.str().empty() && text.str().back() == '\n') return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return "";
}

// The directory is put between single quotes in the script, so it must not contain one. The link
// of descriptor 1 is read through /proc/$$ because, inside $(...), the command's own output is a
// pipe.
void writeOpenerStub(const std::string& directory, int status) {
  const std::string path = directory + "/xdg-open";
  // Fields 5 and 6 of /proc/<pid>/stat are the process group and the session.
  std::ofstream(path) << "#!/bin/sh\n"
                         "read -r stat < /proc/$$/stat\n"
                         "printf '%s %s %s %s\\n' \"$$\" \"$(echo \"$stat\" | cut -d' ' -f6)\" "
                         "\"$(echo \"$stat\" | cut -d' ' -f5)\" \"$(readlink /proc/$$/fd/1)\" > '" + directory + "/identity'\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + directory + "/opened'; done\n"
                         "exit " + std::to_string(status) + "\n";
  // The execute bit is needed for a PATH lookup to run the script.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace tavrin::tray::testing

namespace tavrin::tray::testing {

// The reading order follows the stub's line, where the session (field 6) comes before the group
// (field 5).
OpenerIdentity readOpenerIdentity(const std::string& directory) {
  OpenerIdentity identity;
  std::ifstream in(directory + "/identity");
  in >> identity.pid >> identity.session >> identity.group >> identity.output;
  return identity;
}

}  // namespace tavrin::tray::testing
