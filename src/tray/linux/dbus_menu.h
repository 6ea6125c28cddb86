// The tray's context menu as the com.canonical.dbusmenu interface that desktop panels draw.
//
// Item ids are the menu ids (1001..1007) for the actions; the header line and the separators, which
// have none, take their 1-based position. The header is disabled. dbusmenu has no "default item" or
// bold text, so the default item is marked with the standard "web-browser" icon, and it is also what
// a left click on the icon runs (the item's Activate).
#pragma once

#include <functional>
#include <vector>

#include "core/error.h"
#include "tray/linux/bus.h"
#include "tray/tray_model.h"

namespace tavrin::tray::freedesktop {

inline constexpr const char* menuObjectPath = "/MenuBar";

class DBusMenu {
 public:
  using ClickHandler = std::function<void(unsigned menuId)>;
  // `onClick` runs on the bus loop, after the caller got its reply, for enabled items with an id.
  DBusMenu(std::vector<MenuItem> items, ClickHandler onClick);
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  core::Status exportOn(sd_bus* bus);
  void unexport() { slot_.reset(); }

  struct Entry {
    int id;
    MenuItem item;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(int id) const;
  void click(int id) const;

 private:
  std::vector<Entry> entries_;
  ClickHandler onClick_;
  SlotPtr slot_;
};

}  // namespace tavrin::tray::freedesktop
