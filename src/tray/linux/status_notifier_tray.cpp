#include "tray/linux/status_notifier_tray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>

#include "core/log.h"
#include "tray/linux/bus.h"
#include "tray/linux/dbus_menu.h"
#include "tray/linux/desktop_notifications.h"
#include "tray/linux/portal_opener.h"
#include "tray/linux/status_notifier_item.h"
#include "tray/tray_model.h"

namespace tavrin::tray {
namespace freedesktop {
namespace {

// The user bus socket sd-bus would connect to when no bus address is set: nullopt when an address
// is set or the socket exists (or no runtime folder is named, which sd-bus reports itself).
std::optional<std::string> sessionBusSocketMissing() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  if (::access(socket.c_str(), F_OK) == 0) return std::nullopt;
  return socket;
}

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr std::uint64_t callTimeoutUsec = 5'000'000;
constexpr std::uint64_t releaseTimeoutUsec = 1'000'000;
constexpr const char* watcherReturnsRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

std::atomic<unsigned> itemsStarted{0};

core::Logger& logger() { return core::Logger::process(); }

// The About links, target and label, in the order they appear; each target once.
std::vector<NotificationAction> aboutLinks(const TrayAbout& about) {
  std::vector<NotificationAction> links;
  for (const std::string* text : {&about.content, &about.footer}) {
    const std::string open = "<A HREF=\"", middle = "\">", close = "</A>";
    for (std::size_t at = text->find(open); at != std::string::npos; at = text->find(open, at + 1)) {
      const std::size_t targetStart = at + open.size();
      const std::size_t targetEnd = text->find(middle, targetStart);
      const std::size_t labelEnd = targetEnd == std::string::npos ? targetEnd : text->find(close, targetEnd);
      if (labelEnd == std::string::npos) break;
      NotificationAction link{text->substr(targetStart, targetEnd - targetStart),
                              text->substr(targetEnd + middle.size(), labelEnd - targetEnd - middle.size())};
      bool seen = false;
      for (const auto& known : links) seen = seen || known.key == link.key;
      if (!seen) links.push_back(std::move(link));
    }
  }
  return links;
}

int pollTimeoutMs(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sdBus().get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
  if (until <= nowUsec) return 0;
  return static_cast<int>(std::min<std::uint64_t>((until - nowUsec + 999) / 1000, 60'000));
}

class StatusNotifierTray final : public TrayBackend {
 public:
  StatusNotifierTray(const TrayConfig& config, UrlOpener opener)
      : config_(config),
        opener_(std::move(opener)),
        wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        menu_(trayMenuItems(config_), [this](unsigned id) { onMenuClick(id); }),
        item_(trayTooltip(config_), [this] { openURL(config_.webURL); }),
        notifications_([this](const std::string& key) { onAboutLink(key); }) {}

  ~StatusNotifierTray() override {
    shutdown();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  core::Status start() override {
    if (wakeFd_ < 0) return core::fail("tray wake-up descriptor: " + errnoText(errno));
    if (auto connected = connect(); !connected) return connected;
    if (auto exported = exportObjects(); !exported) return exported;
    if (auto claimed = claimName(); !claimed) return claimed;
    if (!watcherPresent_) {
      // A panel that starts after the Bridge (autostart at login) gets the icon when it comes.
      logger().info("notification area icon waits for the notification area",
                    {{"reason", "no StatusNotifierWatcher on the session bus yet"}});
      return core::ok();
    }
    if (auto registered = registerWithWatcher(); !registered) return registered;
    showStartBalloonOnce();
    return core::ok();
  }

  void run() override {
    while (!stopRequested_) {
      int r = sdBus().process(bus_.get(), nullptr);
      if (r < 0) {
        logger().warn("notification area message loop failed", {{"error", errnoText(r)}});
        break;
      }
      if (r == 0 && !waitForWork()) break;
    }
    shutdown();
  }

  void stop() override {
    stopRequested_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);  // never blocks
  }

 private:
  core::Status connect() {
    // Where no session bus can be, libsystemd and the libraries it brings (over a MiB resident)
    // are not loaded for nothing.
    if (auto socket = sessionBusSocketMissing()) return core::fail("no session bus: " + *socket + " does not exist");
    if (auto library = loadSdBus(); !library) return core::fail(library.error().wrap("no session bus"));
    sd_bus* bus = nullptr;
    int r = sdBus().open_user(&bus);
    if (r == -ENOMEDIUM) {
      return core::fail("no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
    }
    if (r < 0) return core::fail("no session bus: " + errnoText(r));
    bus_.reset(bus);
    // Watched before it is asked for, so a watcher that comes in between is not missed. The first
    // call also proves that the bus answers.
    sd_bus_slot* slot = nullptr;
    r = sdBus().add_match(bus, &slot, watcherReturnsRule, onWatcherOwnerChanged, this);
    if (r < 0) return core::fail("no session bus: " + errnoText(r));
    watcherSlot_.reset(slot);
    BusError error;
    sd_bus_message* reply = nullptr;
    r = sdBus().call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", error.get(), &reply, "s", watcherName);
    MessagePtr owned(reply);
    int present = 0;
    if (r >= 0) r = sdBus().message_read(reply, "b", &present);
    if (r < 0) return core::fail("no session bus: " + error.text(r));
    watcherPresent_ = present != 0;
    return core::ok();
  }

  core::Status exportObjects() {
    if (auto exported = menu_.exportOn(bus_.get()); !exported) return exported;
    if (auto exported = item_.exportOn(bus_.get()); !exported) return exported;
    return notifications_.watch(bus_.get());
  }

  core::Status claimName() {
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++itemsStarted);
    int r = sdBus().request_name(bus_.get(), name.c_str(), 0);
    if (r < 0) return core::fail("claim notification area item name: " + errnoText(r));
    itemName_ = std::move(name);
    return core::ok();
  }

  // Serves the bus while it waits, since a watcher may read the item before it answers.
  core::Status registerWithWatcher() {
    std::optional<std::string> answer;  // the error text, "" for success
    auto sent = sendRegistration([&answer](sd_bus_message* reply) { answer = replyErrorText(reply); });
    if (!sent) return core::fail(sent.error().wrap("register notification area item"));
    while (!answer) {
      int r = sdBus().process(bus_.get(), nullptr);
      if (r == 0) r = sdBus().wait(bus_.get(), UINT64_MAX);
      if (r < 0 && r != -EINTR) return core::fail("register notification area item: " + errnoText(r));
    }
    if (!answer->empty()) return core::fail("register notification area item: " + *answer);
    return core::ok();
  }

  core::Status sendRegistration(ReplyHandler onReply) {
    auto call = newMethodCall(bus_.get(), watcherName, watcherPath, watcherName, "RegisterStatusNotifierItem");
    if (!call) return core::fail(call.error());
    if (int r = sdBus().message_append(call->get(), "s", itemName_.c_str()); r < 0) return core::fail(errnoText(r));
    return callAsync(bus_.get(), call->get(), std::move(onReply), callTimeoutUsec);
  }

  // A watcher that comes (a panel that starts late, or restarts) gets the icon; the start-up
  // balloon comes with the first icon shown, however late, and never again.
  static int onWatcherOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sdBus().message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || !newOwner || !*newOwner) return 0;
    auto* self = static_cast<StatusNotifierTray*>(userdata);
    if (self->itemName_.empty()) return 0;  // still starting: start() registers on its own
    auto sent = self->sendRegistration([self](sd_bus_message* reply) {
      if (std::string error = replyErrorText(reply); !error.empty()) {
        logger().warn("failed to show notification area icon", {{"error", error}});
        return;
      }
      if (!self->balloonShown_) logger().info("notification area icon shown");
      self->showStartBalloonOnce();
    });
    if (!sent) logger().warn("failed to show notification area icon", {{"error", sent.error().message()}});
    return 0;
  }

  void showStartBalloonOnce() {
    if (balloonShown_) return;
    balloonShown_ = true;
    notifications_.show(bus_.get(), {trayBalloonTitle(), trayBalloonText(), {}, -1});
  }

  void openURL(const std::string& destination) { openThroughPortal(bus_.get(), destination, opener_); }

  void onMenuClick(unsigned menuId) {
    performTrayAction(
        trayAction(menuId), [this](const std::string& destination) { openURL(destination); },
        [this](const TrayAbout& about) { showAbout(about); }, config_);
  }

  void showAbout(const TrayAbout& about) {
    notifications_.show(bus_.get(), {about.title, formatTrayAboutPlain(about), aboutLinks(about), 0});
  }

  void onAboutLink(const std::string& target) {
    if (!isAllowedTrayHyperlink(config_, target)) {
      logger().warn("blocked unexpected About hyperlink", {{"destination", target}});
      return;
    }
    openURL(target);
  }

  bool waitForWork() {
    const int events = sdBus().get_events(bus_.get());
    const int busFd = sdBus().get_fd(bus_.get());
    if (events < 0 || busFd < 0) {
      logger().warn("notification area message loop failed", {{"error", errnoText(events < 0 ? events : busFd)}});
      return false;
    }
    pollfd fds[2] = {{busFd, static_cast<short>(events), 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, pollTimeoutMs(bus_.get())) < 0 && errno != EINTR) {
      logger().warn("notification area message loop failed", {{"error", errnoText(errno)}});
      return false;
    }
    return true;
  }

  // Gives up the item's name and closes the connection, so the watcher drops the icon.
  void shutdown() {
    if (!bus_) return;
    if (!itemName_.empty()) {
      // Waiting for the answer means the name is gone once the tray is closed; a bus that does not
      // answer in time loses it anyway when the connection closes.
      sdBus().set_method_call_timeout(bus_.get(), releaseTimeoutUsec);
      sdBus().release_name(bus_.get(), itemName_.c_str());
    }
    watcherSlot_.reset();
    notifications_.unwatch();
    item_.unexport();
    menu_.unexport();
    bus_.reset();
  }

  TrayConfig config_;
  UrlOpener opener_;
  int wakeFd_ = -1;
  std::atomic<bool> stopRequested_{false};
  bool watcherPresent_ = false;
  bool balloonShown_ = false;  // these two only on the tray thread
  std::string itemName_;
  BusPtr bus_;  // declared before everything that holds a slot on it
  DBusMenu menu_;
  StatusNotifierItem item_;
  DesktopNotifications notifications_;
  SlotPtr watcherSlot_;
};

}  // namespace

std::unique_ptr<TrayBackend> makeStatusNotifierTray(const TrayConfig& config, UrlOpener opener) {
  return std::make_unique<StatusNotifierTray>(config, std::move(opener));
}

}  // namespace freedesktop

core::Result<std::unique_ptr<TrayController>> startTray(const TrayConfig& config) {
  return runTrayTask(freedesktop::makeStatusNotifierTray(config));
}

}  // namespace tavrin::tray
