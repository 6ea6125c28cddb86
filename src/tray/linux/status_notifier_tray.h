// The tray on freedesktop desktops (KDE, GNOME with its AppIndicator extension, XFCE and others): a
// StatusNotifierItem with a dbusmenu on the session bus, registered with the StatusNotifierWatcher.
#pragma once

#include <memory>

#include "tray/linux/url_opener.h"
#include "tray/tray.h"
#include "tray/tray_task.h"

namespace tavrin::tray::freedesktop {

// start() fails with "no session bus: …" or "no notification area: no StatusNotifierWatcher on the
// session bus" when the session offers no tray. A watcher that comes back (a restarted panel) gets
// the item again, without a second start-up notification.
std::unique_ptr<TrayBackend> makeStatusNotifierTray(const TrayConfig& config, UrlOpener opener = UrlOpener());

}  // namespace tavrin::tray::freedesktop
