// The icon itself as an org.kde.StatusNotifierItem object: fixed identity, the drawn icon at several
// sizes, the tooltip, and the menu's object path. A left click (Activate) runs `onActivate`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "tray/linux/bus.h"

namespace tavrin::tray::freedesktop {

inline constexpr const char* itemObjectPath = "/StatusNotifierItem";

// One image in the protocol's form: ARGB32 pixels, each in network byte order.
struct IconPixmap {
  int size = 0;
  std::vector<std::uint8_t> argb;
};

// The drawn icon at the sizes panels ask for most.
std::vector<IconPixmap> tavrinIconPixmaps();

class StatusNotifierItem {
 public:
  StatusNotifierItem(std::string tooltip, std::function<void()> onActivate);
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  core::Status exportOn(sd_bus* bus);
  void unexport() { slot_.reset(); }

  const std::string& tooltip() const { return tooltip_; }
  const std::vector<IconPixmap>& pixmaps() const { return pixmaps_; }
  void activate() const;

 private:
  std::string tooltip_;
  std::function<void()> onActivate_;
  std::vector<IconPixmap> pixmaps_;
  SlotPtr slot_;
};

}  // namespace tavrin::tray::freedesktop
