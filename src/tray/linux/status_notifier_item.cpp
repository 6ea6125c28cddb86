/*
 * Answers a desktop panel's property reads and method calls for the tray icon on D-Bus. exportOn()
 * registers itemVtable with the object itself as userdata, and the callbacks that need its state
 * get it back through self(). The icon images and the tooltip are set in the constructor and have
 * no setter, so the getters just read them. A click comes in through the Activate method and ends
 * in onActivate_.
 */
#include "tray/linux/status_notifier_item.h"

#include <string_view>

#include "tray/linux/dbus_menu.h"
#include "tray/tray_icon.h"

namespace tavrin::tray::freedesktop {
namespace {

constexpr const char* interfaceName = "org.kde.StatusNotifierItem";

StatusNotifierItem& self(void* userdata) { return *static_cast<StatusNotifierItem*>(userdata); }

// Writes an array of (width, height, bytes) structs; the icon is square, so size serves for both.
// After an error nothing more is appended and that error is returned. An empty vector gives a
// valid empty array, which getNoPixmap relies on.
int appendPixmaps(sd_bus_message* m, const std::vector<IconPixmap>& pixmaps) {
  int r = sdBus().message_open_container(m, 'a', "(iiay)");
  for (const auto& pixmap : pixmaps) {
    if (r >= 0) r = sdBus().message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sdBus().message_append(m, "ii", pixmap.size, pixmap.size);
    if (r >= 0) r = sdBus().message_append_array(m, 'y', pixmap.argb.data(), pixmap.argb.size());
    if (r >= 0) r = sdBus().message_close_container(m);
  }
  return r < 0 ? r : sdBus().message_close_container(m);
}

struct FixedText {
  std::string_view property;
  const char* value;
};
constexpr FixedText fixedTexts[] = {
    {"Category", "ApplicationStatus"},
    {"Id", "tavrin-bridge"},
    {"Title", "Tavrin Bridge"},
    {"Status", "Active"},
};

// The texts above; the icon, overlay and attention names stay empty (the icon is sent as pixels).
int getText(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  // sd-bus passes the property's name, so one getter serves all the text properties: "Title" finds
  // "Tavrin Bridge", while "IconName" matches no entry and falls through to the empty string.
  for (const auto& text : fixedTexts) {
    if (text.property == property) return sdBus().message_append(reply, "s", text.value);
  }
  return sdBus().message_append(reply, "s", "");
}

int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sdBus().message_append(reply, "i", 0);
}
// False tells the panel that a left click should call Activate and not open the menu.
int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sdBus().message_append(reply, "b", 0);
}
int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sdBus().message_append(reply, "o", menuObjectPath);
}
int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
  return appendPixmaps(reply, self(userdata).pixmaps());
}
int getNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return appendPixmaps(reply, {});
}
// (icon name, icon pixmaps, title, description)
int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
  int r = sdBus().message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sdBus().message_append(reply, "s", "");
  if (r >= 0) r = appendPixmaps(reply, self(userdata).pixmaps());
  if (r >= 0) r = sdBus().message_append(reply, "ss", self(userdata).tooltip().c_str(), "");
  return r < 0 ? r : sdBus().message_close_container(reply);
}

int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // The reply is handed to sd-bus before the handler runs; if that fails, the handler is not run.
  int r = sdBus().reply_method_return(m, "");
  if (r >= 0) self(userdata).activate();
  return r;
}
// The panel draws the menu from the Menu property; the other clicks and the wheel do nothing.
int ignoreCall(sd_bus_message* m, void*, sd_bus_error*) { return sdBus().reply_method_return(m, ""); }

// Declares that the value does not change while the object is exported, so a panel may cache it. A
// property that starts to change needs a different flag.
constexpr auto constant = SD_BUS_VTABLE_PROPERTY_CONST;

// The signature of each property must match what its getter appends, as "a(iiay)" does for
// appendPixmaps. sd-bus goes on using the table after registration, so it needs static storage.
const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", getText, 0, constant),
    SD_BUS_PROPERTY("Id", "s", getText, 0, constant),
    SD_BUS_PROPERTY("Title", "s", getText, 0, constant),
    SD_BUS_PROPERTY("Status", "s", getText, 0, constant),
    SD_BUS_PROPERTY("WindowId", "i", getWindowId, 0, constant),
    SD_BUS_PROPERTY("IconName", "s", getText, 0, constant),
    SD_BUS_PROPERTY("IconThemePath", "s", getText, 0, constant),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getIconPixmap, 0, constant),
    SD_BUS_PROPERTY("OverlayIconName", "s", getText, 0, constant),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", getNoPixmap, 0, constant),
    SD_BUS_PROPERTY("AttentionIconName", "s", getText, 0, constant),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", getNoPixmap, 0, constant),
    SD_BUS_PROPERTY("AttentionMovieName", "s", getText, 0, constant),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getToolTip, 0, constant),
    SD_BUS_PROPERTY("ItemIsMenu", "b", getItemIsMenu, 0, constant),
    SD_BUS_PROPERTY("Menu", "o", getMenu, 0, constant),
    SD_BUS_METHOD("ContextMenu", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", ignoreCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::vector<IconPixmap> tavrinIconPixmaps() {
  std::vector<IconPixmap> pixmaps;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    const std::vector<std::uint8_t> rgba = drawTavrinIconRGBA(size);
    IconPixmap pixmap{size, {}};
    pixmap.argb.reserve(rgba.size());
    // Moves alpha from last to first in each pixel: the bytes 10, 20, 30, 255 become 255, 10, 20,
    // 30. The test on i + 3 keeps all four reads inside the buffer, also when it is empty.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      pixmap.argb.insert(pixmap.argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
    }
    pixmaps.push_back(std::move(pixmap));
  }
  return pixmaps;
}

StatusNotifierItem::StatusNotifierItem(std::string tooltip, std::function<void()> onActivate)
    : tooltip_(std::move(tooltip)), onActivate_(std::move(onActivate)), pixmaps_(tavrinIconPixmaps()) {}

void StatusNotifierItem::activate() const {
  if (onActivate_) onActivate_();
}

core::Status StatusNotifierItem::exportOn(sd_bus* bus) {
  sd_bus_slot* slot = nullptr;
  // The registration holds this as a plain pointer, so the object must stay at its address until
  // the slot is released. On failure slot_ is left as it was.
  int r = sdBus().add_object_vtable(bus, &slot, itemObjectPath, interfaceName, itemVtable, this);
  if (r < 0) return core::fail("export notification area item: " + errnoText(r));
  slot_.reset(slot);
  return core::ok();
}

}  // namespace tavrin::tray::freedesktop
