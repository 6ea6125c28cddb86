/*
 * Serves a fixed menu over D-Bus so that a desktop panel can draw it and report clicks. The
 * constructor gives each item an id, and exportOn registers the vtable with `this` as userdata,
 * which self() turns back into the menu. Layout and property requests both take their values from
 * propertiesOf, so they agree on each entry. The functions that write a reply carry an sd-bus
 * result `r`: once it is negative, nothing more is appended and that error is returned. Clicks end
 * in DBusMenu::click, which decides whether the handler runs.
 */
#include "tray/linux/dbus_menu.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

namespace tavrin::tray::freedesktop {
namespace {

constexpr const char* interfaceName = "com.canonical.dbusmenu";
constexpr std::uint32_t layoutRevision = 1;  // the menu never changes while the tray runs
constexpr int rootId = 0;

using PropertyValue = std::variant<std::string, bool>;
struct Property {
  const char* name;
  PropertyValue value;
};
using Names = std::vector<std::string>;

// dbusmenu reads "_" as the mnemonic marker; a literal underscore is written twice.
std::string menuLabel(const std::string& text) {
  std::string label;
  for (char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

std::vector<Property> entryProperties(const DBusMenu::Entry& entry) {
  if (entry.item.flags & menuFlagSeparator) return {{"type", std::string("separator")}};
  std::vector<Property> properties{{"label", menuLabel(entry.item.text)}};
  // Sent only when false: dbusmenu takes a missing "enabled" as true.
  if ((entry.item.flags & menuFlagGrayedDisabled) != 0) properties.push_back({"enabled", false});
  if (entry.item.id == menuIdOpenWeb) properties.push_back({"icon-name", std::string("web-browser")});
  return properties;
}

std::vector<Property> propertiesOf(const DBusMenu& menu, int id) {
  if (id == rootId) return {{"children-display", std::string("submenu")}};
  const DBusMenu::Entry* entry = menu.find(id);
  // An unknown id gives an empty list, which getProperty turns into an error after its loop.
  return entry ? entryProperties(*entry) : std::vector<Property>{};
}

bool wanted(const Names& names, const char* name) {
  // A dbusmenu client asks for all properties by naming none.
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

int appendProperty(sd_bus_message* m, const Property& property) {
  if (const auto* text = std::get_if<std::string>(&property.value)) {
    return sdBus().message_append(m, "{sv}", property.name, "s", text->c_str());
  }
  // sd-bus reads a "b" value from the variable arguments as an int, hence the cast.
  return sdBus().message_append(m, "{sv}", property.name, "b", static_cast<int>(std::get<bool>(property.value)));
}

int appendProperties(sd_bus_message* m, const DBusMenu& menu, int id, const Names& names) {
  int r = sdBus().message_open_container(m, 'a', "{sv}");
  for (const Property& property : propertiesOf(menu, id)) {
    if (r >= 0 && wanted(names, property.name)) r = appendProperty(m, property);
  }
  return r < 0 ? r : sdBus().message_close_container(m);
}

// (ia{sv}av): the node, its properties and, for the root and while depth allows, its children.
int appendLayout(sd_bus_message* m, const DBusMenu& menu, int id, int depth, const Names& names) {
  // Containers must close in the reverse order of opening: the struct, the child array, then a
  // variant around each child. Entries have no children, yet each writes an empty array to keep
  // the signature.
  int r = sdBus().message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sdBus().message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, menu, id, names);
  if (r >= 0) r = sdBus().message_open_container(m, 'a', "v");
  if (id == rootId && depth != 0) {
    for (const auto& entry : menu.entries()) {
      if (r >= 0) r = sdBus().message_open_container(m, 'v', "(ia{sv}av)");
      // A negative depth means no limit and stays as it is; a positive one counts down, so depth 1
      // lists the entries and passes 0 to them.
      if (r >= 0) r = appendLayout(m, menu, entry.id, depth < 0 ? depth : depth - 1, names);
      if (r >= 0) r = sdBus().message_close_container(m);
    }
  }
  if (r >= 0) r = sdBus().message_close_container(m);
  return r < 0 ? r : sdBus().message_close_container(m);
}

int readNames(sd_bus_message* m, Names& names) {
  // message_read_strv allocates the array and each string, and the caller must free both; the
  // names are copied first.
  char** list = nullptr;
  int r = sdBus().message_read_strv(m, &list);
  if (r < 0) return r;
  for (char** p = list; p && *p; ++p) {
    names.emplace_back(*p);
    free(*p);
  }
  free(list);
  return 0;
}

DBusMenu& self(void* userdata) { return *static_cast<DBusMenu*>(userdata); }

bool known(const DBusMenu& menu, int id) { return id == rootId || menu.find(id) != nullptr; }

int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  std::int32_t parent = 0, depth = 0;
  Names names;
  int r = sdBus().message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  // Checked before a reply exists; error_set fills `error` and returns a negative code, which
  // sd-bus sends back as an error reply.
  if (!known(self(userdata), parent)) return sdBus().error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
  sd_bus_message* reply = nullptr;
  r = sdBus().message_new_method_return(m, &reply);
  if (r < 0) return r;
  // Drops this reference on every return below, also after sending, since the bus holds its own
  // while it needs the message.
  MessagePtr owned(reply);
  r = sdBus().message_append(reply, "u", layoutRevision);
  if (r >= 0) r = appendLayout(reply, self(userdata), parent, depth, names);
  return r < 0 ? r : sdBus().send(nullptr, reply, nullptr);
}

int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const void* data = nullptr;
  size_t size = 0;
  Names names;
  int r = sdBus().message_read_array(m, 'i', &data, &size);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  // `size` counts bytes, so 12 bytes are 3 ids. The data belongs to the message `m`, so the ids
  // are copied out.
  std::vector<int> ids(static_cast<const std::int32_t*>(data), static_cast<const std::int32_t*>(data) + size / 4);
  if (ids.empty()) {
    for (const auto& entry : self(userdata).entries()) ids.push_back(entry.id);
  }
  sd_bus_message* reply = nullptr;
  r = sdBus().message_new_method_return(m, &reply);
  if (r < 0) return r;
  MessagePtr owned(reply);
  r = sdBus().message_open_container(reply, 'a', "(ia{sv})");
  for (int id : ids) {
    // Ids the menu does not have are left out of the reply without failing the call.
    if (r < 0 || !known(self(userdata), id)) continue;
    r = sdBus().message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sdBus().message_append(reply, "i", id);
    if (r >= 0) r = appendProperties(reply, self(userdata), id, names);
    if (r >= 0) r = sdBus().message_close_container(reply);
  }
  if (r >= 0) r = sdBus().message_close_container(reply);
  return r < 0 ? r : sdBus().send(nullptr, reply, nullptr);
}

int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sdBus().message_read(m, "is", &id, &name);
  if (r < 0) return r;
  for (const Property& property : propertiesOf(self(userdata), id)) {
    if (std::string_view(property.name) != name) continue;
    if (const auto* text = std::get_if<std::string>(&property.value)) {
      return sdBus().reply_method_return(m, "v", "s", text->c_str());
    }
    return sdBus().reply_method_return(m, "v", "b", static_cast<int>(std::get<bool>(property.value)));
  }
  return sdBus().error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item or property");
}

// Event(id, eventId, data, timestamp): only "clicked" acts, after the reply went out.
int event(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::int32_t id = 0;
  const char* eventId = nullptr;
  int r = sdBus().message_read(m, "is", &id, &eventId);
  if (r >= 0) r = sdBus().message_skip(m, "vu");
  if (r < 0) return r;
  const bool clicked = std::string_view(eventId) == "clicked";
  r = sdBus().reply_method_return(m, "");
  // An unknown id is answered like any other and then ignored by click().
  if (r >= 0 && clicked) self(userdata).click(id);
  return r;
}

int eventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // Clicks are only collected while reading and run after the reply is sent. With entries 40 and
  // 2, the events (40, clicked), (99, clicked) and (2, hovered) give the reply [99] and one call,
  // click(40).
  std::vector<int> clicked, unknownIds;
  int r = sdBus().message_enter_container(m, 'a', "(isvu)");
  while (r >= 0) {
    r = sdBus().message_enter_container(m, 'r', "isvu");
    // 0 marks the end of the array and leaves `r` at success; a negative value is an error,
    // returned below.
    if (r <= 0) break;
    std::int32_t id = 0;
    const char* eventId = nullptr;
    r = sdBus().message_read(m, "is", &id, &eventId);
    if (r >= 0) r = sdBus().message_skip(m, "vu");
    if (r >= 0) r = sdBus().message_exit_container(m);
    if (r < 0) break;
    if (!known(self(userdata), id)) unknownIds.push_back(id);
    else if (std::string_view(eventId) == "clicked") clicked.push_back(id);
  }
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sdBus().message_new_method_return(m, &reply);
  if (r < 0) return r;
  MessagePtr owned(reply);
  r = sdBus().message_append_array(reply, 'i', unknownIds.data(), unknownIds.size() * sizeof(int));
  if (r >= 0) r = sdBus().send(nullptr, reply, nullptr);
  if (r >= 0) {
    for (int id : clicked) self(userdata).click(id);
  }
  return r;
}

int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
  std::int32_t id = 0;
  int r = sdBus().message_read(m, "i", &id);
  // False tells the client that its copy of the layout still holds, which is so because the menu
  // is fixed.
  return r < 0 ? r : sdBus().reply_method_return(m, "b", 0);
}

int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
  int r = sdBus().message_skip(m, "ai");
  // Each 0 is an array length: no entries to update and no unknown ids are reported.
  return r < 0 ? r : sdBus().reply_method_return(m, "aiai", 0, 0);
}

// The property getters append the bare value in the type the vtable declares; sd-bus wraps it in a
// variant itself.
int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sdBus().message_append(reply, "u", 3u);
}
int getTextDirection(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sdBus().message_append(reply, "s", "ltr");
}
int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sdBus().message_append(reply, "s", "normal");
}
int getIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sdBus().message_append(reply, "as", 0);
}

// The signatures are a contract with the handlers above: the types each one reads and appends must
// match its row. sd-bus goes on using this table after registration, so it needs static storage.
const sd_bus_vtable menuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", getVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", getTextDirection, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", getIconThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// An item without an id of its own gets its 1-based position, which counts every item and keeps 0
// free for the root: ids 40, 0, 41 become 40, 2, 41.
DBusMenu::DBusMenu(std::vector<MenuItem> items, ClickHandler onClick) : onClick_(std::move(onClick)) {
  int position = 0;
  for (auto& item : items) {
    ++position;
    const int id = item.id != 0 ? static_cast<int>(item.id) : position;
    entries_.push_back({id, std::move(item)});
  }
}

const DBusMenu::Entry* DBusMenu::find(int id) const {
  for (const auto& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The last gate for a click, since a client may send "clicked" for any id. Only an entry with its
// own item id and flags of exactly menuFlagString reaches the handler, which receives that item
// id.
void DBusMenu::click(int id) const {
  const Entry* entry = find(id);
  if (!entry || entry->item.id == 0 || entry->item.flags != menuFlagString) return;
  if (onClick_) onClick_(entry->item.id);
}

core::Status DBusMenu::exportOn(sd_bus* bus) {
  sd_bus_slot* slot = nullptr;
  // The slot keeps a raw `this`, so the object must stay at its address while exported; dropping
  // the slot held in slot_ ends the export.
  int r = sdBus().add_object_vtable(bus, &slot, menuObjectPath, interfaceName, menuVtable, this);
  if (r < 0) return core::fail("export menu: " + errnoText(r));
  slot_.reset(slot);
  return core::ok();
}

}  // namespace tavrin::tray::freedesktop
