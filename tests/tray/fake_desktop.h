// A desktop session for tray tests, without a desktop: a private dbus-daemon, and a fake
// notification-area watcher and notification server served from a thread of their own.
#pragma once

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::tray::testing {

// A private session bus listening on a socket file (reachable from any network namespace).
class PrivateBus {
 public:
  static bool available();  // dbus-daemon is installed
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }  // "" when it did not start
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::string address_;
  pid_t pid_ = -1;
};

// A client connection to `address`, or nullptr.
sd_bus* connectTo(const std::string& address);

struct Registration {
  std::string service;
  std::string sender;
};

struct ShownNotification {
  std::uint32_t id;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
};

class FakeDesktop {
 public:
  // Owns "org.freedesktop.Notifications" at once; the watcher's name when `withWatcher`.
  FakeDesktop(const std::string& busAddress, bool withWatcher = true);
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // A panel that starts late: the watcher's name comes.
  void claimWatcher();
  // A restarted panel: the watcher's name goes, then comes back.
  void restartWatcher();
  // The desktop portal comes (OpenURI answers with a request handle) or goes.
  void offerPortal();
  void withdrawPortal();
  // The user picks `key` on notification `id`.
  void invokeAction(std::uint32_t id, const std::string& key);

  // Wait until at least `count` registrations / notifications arrived; false on timeout.
  bool waitForRegistrations(std::size_t count, std::chrono::milliseconds timeout);
  bool waitForNotifications(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<Registration> registrations();
  std::vector<ShownNotification> notifications();
  bool waitForPortalCalls(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<std::string> portalCalls();  // "parent_window uri" of each OpenURI call

 private:
  void serve();
  void runOnLoop(std::function<void(sd_bus*)> task);
  static int registerItem(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int notify(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int openURI(sd_bus_message* m, void* userdata, sd_bus_error*);

  sd_bus* bus_ = nullptr;
  int wakeFd_ = -1;
  bool stopping_ = false;
  std::vector<std::function<void(sd_bus*)>> tasks_;
  std::vector<Registration> registrations_;
  std::vector<ShownNotification> notifications_;
  std::vector<std::string> portalCalls_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<sd_bus_slot*> slots_;
  std::thread thread_;
};

// Reads a file once it exists and is non-empty, waiting up to `timeout`; "" otherwise.
std::string waitForFile(const std::string& path, std::chrono::milliseconds timeout);

// Writes an executable "xdg-open" into `directory` that writes "<pid> <session> <process group>
// <standard output's target>" to `directory`/identity, then appends its arguments, one per line, to
// `directory`/opened and exits with `status`.
void writeOpenerStub(const std::string& directory, int status = 0);

struct OpenerIdentity {
  long pid = 0, session = 0, group = 0;
  std::string output;
};
// The identity the stub wrote (all zero when unreadable).
OpenerIdentity readOpenerIdentity(const std::string& directory);

}  // namespace tavrin::tray::testing
