/*
 * Makes blocking D-Bus calls over one owned sd-bus connection and turns the replies into plain C++
 * values. A result code r runs through each longer chain: once a step fails, the later ones are
 * skipped and control falls to the unref and free calls at the end, which accept null. Failures
 * come back as values: a marker string, false, an id of -1 or a (-1, 0) pair.
 */
#include "tray/bus_client.h"

#include <cstdint>
#include <cstdlib>

namespace tavrin::tray::testing {
namespace {

// Expects the reader to stand on one (ia{sv}av) struct and leaves it just behind that struct.
// Children are the same struct wrapped in variants, so the function calls itself for them. On a
// negative result the node may be half filled.
int readNode(sd_bus_message* m, MenuNode& node) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_read(m, "i", &node.id);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
  // Entering returns 0 at the end of the array, which ends the loop but still lets the exit below
  // run; a negative value stops both.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    char type = 0;
    r = sd_bus_message_read(m, "s", &key);
    // The variant's content type has to be known before it can be entered.
    if (r >= 0) r = sd_bus_message_peek_type(m, &type, &contents);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'v', contents);
    if (r >= 0 && std::string(contents) == "s") {
      const char* text = nullptr;
      r = sd_bus_message_read(m, "s", &text);
      if (r >= 0) node.texts[key] = text;
    } else if (r >= 0 && std::string(contents) == "b") {
      int flag = 0;
      r = sd_bus_message_read(m, "b", &flag);
      if (r >= 0) node.flags[key] = flag != 0;
    } else if (r >= 0) {
      // Other types are skipped whole, because sd-bus refuses to leave a container that still has
      // unread data.
      r = sd_bus_message_skip(m, contents);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "v");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    // Deeper calls append only to this child's own vector, so the reference into node.children
    // stays valid.
    node.children.emplace_back();
    r = readNode(m, node.children.back());
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

}  // namespace

BusClient::~BusClient() {
  // Flushing first sends messages that are still queued.
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::string BusClient::stringProperty(const std::string& service, const char* path, const char* interface,
                                      const char* name, const char* type) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* value = nullptr;
  int r = sd_bus_get_property(bus_, service.c_str(), path, interface, name, &error, &reply, type);
  if (r >= 0) r = sd_bus_message_read(reply, type, &value);
  // The string read belongs to the reply, so it is copied before the unref.
  std::string text = r >= 0 && value ? value : "<error>";
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return text;
}

// A failed call leaves owned at 0 and so looks the same as a name without an owner.
bool BusClient::hasOwner(const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", name.c_str());
  if (r >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owned != 0;
}

MenuNode BusClient::layout(const std::string& service, const char* path, const std::vector<std::string>& names) {
  MenuNode root;
  root.id = -1;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus_, &call, service.c_str(), path, "com.canonical.dbusmenu", "GetLayout");
  if (r >= 0) r = sd_bus_message_append(call, "ii", 0, -1);
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
  for (const auto& name : names) {
    if (r >= 0) r = sd_bus_message_append(call, "s", name.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_call(bus_, call, 0, &error, &reply);
  std::uint32_t revision = 0;
  // The revision precedes the layout struct and must be read off to reach it.
  if (r >= 0) r = sd_bus_message_read(reply, "u", &revision);
  MenuNode node;
  // Parsing goes into a separate node, so a half-read tree is dropped and root keeps its id of -1.
  if (r >= 0 && readNode(reply, node) >= 0) root = node;
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return root;
}

bool BusClient::menuEvent(const std::string& service, int id, const char* eventId) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The variant "v" takes two arguments here, its type "s" and its value "".
  int r = sd_bus_call_method(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &error, nullptr,
                             "isvu", id, eventId, "s", "", 0u);
  sd_bus_error_free(&error);
  return r >= 0;
}

bool BusClient::activate(const std::string& service) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             &error, nullptr, "ii", 0, 0);
  sd_bus_error_free(&error);
  return r >= 0;
}

std::vector<std::pair<int, unsigned>> BusClient::iconPixmaps(const std::string& service) {
  std::vector<std::pair<int, unsigned>> images;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                              "IconPixmap", &error, &reply, "a(iiay)");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(iiay)");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "iiay")) > 0) {
    int width = 0, height = 0;
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read(reply, "ii", &width, &height);
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &data, &size);
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    // An image must be square with four bytes per pixel, so 22x22 needs 1936 bytes. Otherwise (-1,
    // 0) closes the list.
    if (r < 0 || width != height || size != static_cast<size_t>(width) * height * 4) {
      images.push_back({-1, 0});
      break;
    }
    // For width 32 the centre pixel starts at byte (16 * 32 + 16) * 4 = 2112.
    const auto* p = static_cast<const std::uint8_t*>(data) + (static_cast<size_t>(width / 2) * width + width / 2) * 4;
    images.push_back({width, static_cast<unsigned>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]});
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return images;
}

}  // namespace tavrin::tray::testing
