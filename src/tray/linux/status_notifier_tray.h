// The tray on freedesktop desktops (KDE, GNOME with its AppIndicator extension, XFCE and others): a
// StatusNotifierItem with a dbusmenu on the session bus, registered with the StatusNotifierWatcher.
#pragma once

#include <memory>

#include "tray/linux/url_opener.h"
#include "tray/tray.h"
#include "tray/tray_task.h"

namespace tavrin::tray::freedesktop {

// start() fails with "no session bus: …" when the session has no bus to serve the icon on. Without a
// StatusNotifierWatcher yet it succeeds and waits: whenever a watcher comes (a panel that starts after
// the Bridge, or restarts) it gets the item, and the first icon shown brings the one start-up
// notification. Links open through the desktop portal, else through `opener`.
std::unique_ptr<TrayBackend> makeStatusNotifierTray(const TrayConfig& config, UrlOpener opener = UrlOpener());

}  // namespace tavrin::tray::freedesktop
