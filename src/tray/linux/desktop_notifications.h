// Desktop notifications (org.freedesktop.Notifications): the start-up balloon and the About text.
// A session without a notification server only loses the message; nothing here fails the tray.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "tray/linux/bus.h"

namespace tavrin::tray::freedesktop {

struct NotificationAction {
  std::string key;
  std::string label;
};

struct Notification {
  std::string summary;
  std::string body;  // plain text; escaped when the server reads markup
  std::vector<NotificationAction> actions;
  std::int32_t expireTimeoutMs = -1;  // -1: the server's default, 0: until dismissed
};

class DesktopNotifications {
 public:
  // `onAction` gets the key the user chose on one of our notifications that offer actions.
  using ActionHandler = std::function<void(const std::string& key)>;
  explicit DesktopNotifications(ActionHandler onAction) : onAction_(std::move(onAction)) {}
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Listens for the server's action and close signals.
  core::Status watch(sd_bus* bus);
  void unwatch();

  // Asks the server what it supports, then shows the notification; a failure is logged only.
  void show(sd_bus* bus, Notification notification);

 private:
  void notify(sd_bus* bus, const Notification& notification, const std::vector<std::string>& capabilities);
  void actionInvoked(sd_bus_message* signal);
  void closed(sd_bus_message* signal);
  static int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onClosed(sd_bus_message* m, void* userdata, sd_bus_error*);

  ActionHandler onAction_;
  std::set<std::uint32_t> offeringActions_;  // ids of our open notifications with actions
  std::string server_;                       // the unique name that showed them
  SlotPtr actionSlot_;
  SlotPtr closedSlot_;
};

}  // namespace tavrin::tray::freedesktop
