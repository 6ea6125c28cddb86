// Opens a tray destination the way desktop programs do: through the desktop portal's OpenURI, so the
// browser starts in the user's session rather than as the Bridge's child; without a portal, through
// the detached opener.
#pragma once

#include <string>

#include "tray/linux/sd_bus_library.h"
#include "tray/linux/url_opener.h"

namespace tavrin::tray::freedesktop {

inline constexpr const char* portalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* portalOpenURIInterface = "org.freedesktop.portal.OpenURI";

// Returns at once. An error reply from the portal (none on the bus, a refusal, no answer within its
// timeout) hands the destination to `fallback`; a failure to even send the call does the same.
void openThroughPortal(sd_bus* bus, const std::string& destination, const UrlOpener& fallback);

}  // namespace tavrin::tray::freedesktop
