// The machine's network interfaces with their state and addresses.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tavrin::platform {

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // "address/prefix", IPv4 and IPv6, in the system's order
  bool running = false;       // up and connected (a cable in, a peer there): traffic can pass
  bool defaultRoute = false;  // carries the machine's preferred default IPv4 route
};

// The interfaces in the order the system lists them.
core::Result<std::vector<NetworkInterface>> listNetworkInterfaces();

}  // namespace tavrin::platform
