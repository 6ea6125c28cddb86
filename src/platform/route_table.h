// Reading the kernel's IPv4 routing table in the text form Linux gives at /proc/net/route.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::platform {

// The interface of the usable default route (destination and mask 0, flag "up") with the lowest
// metric; the first such line wins a tie. Empty when the table has none or cannot be read.
std::string defaultRouteInterfaceIn(std::string_view routeTable);

}  // namespace tavrin::platform
