/*
 * Shows desktop notifications over D-Bus in two asynchronous steps and passes the user's button
 * choices back to the owner. show() asks the server for its capabilities, and the reply handler
 * calls notify(), which shapes the Notify call to fit them. The reply to that call fills
 * offeringActions_ and server_, by which the signal handlers tell this program's notifications
 * from others'. watch() must have succeeded for those signals to arrive.
 */
#include "tray/linux/desktop_notifications.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"

namespace tavrin::tray::freedesktop {
namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr std::uint64_t callTimeoutUsec = 5'000'000;

void logUnavailable(const std::string& error) {
  core::Logger::process().warn("desktop notification unavailable", {{"error", error}});
}

// The input is read once and the output is never read again, so the ampersand of an entity just
// written is not escaped a second time; "a<b" grows from 3 to 6 characters.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// sd-bus allocates the strings and the array and leaves them to the caller, so each string is
// copied and freed, then the array. A failed read gives an empty list, which notify() takes as a
// server with neither markup nor actions.
std::vector<std::string> readCapabilities(sd_bus_message* reply) {
  std::vector<std::string> capabilities;
  char** list = nullptr;
  if (sdBus().message_read_strv(reply, &list) < 0) return capabilities;
  for (char** p = list; p && *p; ++p) {
    capabilities.emplace_back(*p);
    free(*p);
  }
  free(list);
  return capabilities;
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
int appendNotify(sd_bus_message* call, const Notification& n, bool markup, bool actions) {
  const std::string body = markup ? escapeMarkup(n.body) : n.body;
  // Each step runs only if the one before it succeeded, so r keeps the first error. The 0u asks
  // for a new notification instead of replacing one.
  int r = sdBus().message_append(call, "susss", "Tavrin Bridge", 0u, "", n.summary.c_str(), body.c_str());
  // The array is opened and closed even without actions, because the call's signature needs it;
  // two actions make four strings, key before label.
  if (r >= 0) r = sdBus().message_open_container(call, 'a', "s");
  for (const auto& action : n.actions) {
    if (r >= 0 && actions) r = sdBus().message_append(call, "ss", action.key.c_str(), action.label.c_str());
  }
  if (r >= 0) r = sdBus().message_close_container(call);
  if (r >= 0) r = sdBus().message_append(call, "a{sv}i", 0, n.expireTimeoutMs);
  return r;
}

}  // namespace

core::Status DesktopNotifications::watch(sd_bus* bus) {
  sd_bus_slot* actionSlot = nullptr;
  sd_bus_slot* closedSlot = nullptr;
  int r = sdBus().match_signal(bus, &actionSlot, nullptr, objectPath, serviceName, "ActionInvoked", onActionInvoked, this);
  if (r >= 0) r = sdBus().match_signal(bus, &closedSlot, nullptr, objectPath, serviceName, "NotificationClosed", onClosed, this);
  // The slots are stored before r is checked, so a first match that succeeded is still owned when
  // the second fails.
  actionSlot_.reset(actionSlot);
  closedSlot_.reset(closedSlot);
  if (r < 0) return core::fail("watch desktop notifications: " + errnoText(r));
  return core::ok();
}

void DesktopNotifications::unwatch() {
  actionSlot_.reset();
  closedSlot_.reset();
}

void DesktopNotifications::show(sd_bus* bus, Notification notification) {
  auto call = newMethodCall(bus, serviceName, objectPath, serviceName, "GetCapabilities");
  if (!call) return logUnavailable(call.error().message());
  // The notification moves into the handler because show() returns before the reply comes; this
  // and bus are plain pointers and must still be valid then.
  auto onCapabilities = [this, bus, notification = std::move(notification)](sd_bus_message* reply) {
    if (std::string error = replyErrorText(reply); !error.empty()) return logUnavailable(error);
    notify(bus, notification, readCapabilities(reply));
  };
  if (auto sent = callAsync(bus, call->get(), std::move(onCapabilities), callTimeoutUsec); !sent) {
    logUnavailable(sent.error().message());
  }
}

void DesktopNotifications::notify(sd_bus* bus, const Notification& notification,
                                  const std::vector<std::string>& capabilities) {
  auto call = newMethodCall(bus, serviceName, objectPath, serviceName, "Notify");
  if (!call) return logUnavailable(call.error().message());
  const bool withActions = !notification.actions.empty() && has(capabilities, "actions");
  if (int r = appendNotify(call->get(), notification, has(capabilities, "body-markup"), withActions); r < 0) {
    return logUnavailable(errnoText(r));
  }
  auto onShown = [this, withActions](sd_bus_message* reply) {
    if (std::string error = replyErrorText(reply); !error.empty()) return logUnavailable(error);
    std::uint32_t id = 0;
    if (!withActions || sdBus().message_read(reply, "u", &id) < 0) return;
    offeringActions_.insert(id);
    // Signals carry the sender's unique bus name, not the well-known one the call was addressed
    // to, so the name to compare is taken from the reply.
    server_ = sdBus().message_get_sender(reply) ? sdBus().message_get_sender(reply) : "";
  };
  if (auto sent = callAsync(bus, call->get(), std::move(onShown), callTimeoutUsec); !sent) {
    logUnavailable(sent.error().message());
  }
}

// Servers send these signals to every listener; only ours, from the server that showed them, count.
void DesktopNotifications::actionInvoked(sd_bus_message* signal) {
  std::uint32_t id = 0;
  const char* key = nullptr;
  const char* sender = sdBus().message_get_sender(signal);
  if (sdBus().message_read(signal, "us", &id, &key) < 0 || !sender || server_ != sender) return;
  if (!offeringActions_.contains(id) || std::string_view(key) == "default") return;
  if (onAction_) onAction_(key);
}

void DesktopNotifications::closed(sd_bus_message* signal) {
  std::uint32_t id = 0, reason = 0;
  const char* sender = sdBus().message_get_sender(signal);
  if (sdBus().message_read(signal, "uu", &id, &reason) < 0 || !sender || server_ != sender) return;
  // Erasing an id that was not stored, such as that of a notification without actions, does
  // nothing.
  offeringActions_.erase(id);
}

int DesktopNotifications::onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<DesktopNotifications*>(userdata)->actionInvoked(m);
  return 0;
}

int DesktopNotifications::onClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<DesktopNotifications*>(userdata)->closed(m);
  return 0;
}

}  // namespace tavrin::tray::freedesktop
