#include <cstdlib>

#include "tray/tray.h"

namespace tavrin::tray {

// This build carries no desktop tray backend for POSIX desktops; the Bridge serves on without an icon.
core::Result<std::unique_ptr<TrayController>> startTray(const TrayConfig&) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) {
    return core::fail("no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  return core::fail("no notification area backend for this desktop in this build");
}

}  // namespace tavrin::tray
