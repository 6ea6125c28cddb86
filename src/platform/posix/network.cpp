/*
 * Lists the network interfaces with their state flags and addresses. The system reports one entry
 * per address, so entries are gathered under one record per interface name, in order of first
 * appearance. Afterwards the record whose name matches the default route in the routing table is
 * marked.
 */
#include "platform/network.h"

#include "platform/address_text.h"
#include "platform/route_table.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace tavrin::platform {

namespace {

int prefixLength(const sockaddr* mask) {
  // An entry may come without a netmask; -1 stands for an unknown prefix length, as it does for
  // other address families.
  if (mask == nullptr) return -1;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (unsigned char byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(byte);
  } else {
    return -1;
  }
  return bits;
}

std::string addressText(const ifaddrs& entry) {
  return addressWithPrefix(entry.ifa_addr, prefixLength(entry.ifa_netmask));
}

NetworkInterface& interfaceNamed(std::vector<NetworkInterface>& interfaces, const ifaddrs& entry) {
  for (auto& known : interfaces) {
    if (known.name == entry.ifa_name) return known;
  }
  NetworkInterface added;
  added.name = entry.ifa_name;
  added.up = (entry.ifa_flags & IFF_UP) != 0;
  added.loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
  added.running = (entry.ifa_flags & IFF_RUNNING) != 0;
  // The reference points into the vector and lasts only until another interface is added, so the
  // caller uses it for the current entry and then looks it up anew. The flags come from the first
  // entry of each name.
  return interfaces.emplace_back(std::move(added));
}

// Linux names the default route's interface in /proc/net/route (this network namespace's view);
// elsewhere, or when it cannot be read, no interface is marked.
std::string defaultRouteInterface() {
  std::ifstream table("/proc/net/route");
  if (!table) return {};
  std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
  return defaultRouteInterfaceIn(text);
}

}  // namespace

core::Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::fail(std::string("list network interfaces: ") + std::strerror(errno));
  // Frees the whole list on each way out. The names and addresses in the entries belong to it, so
  // the records keep strings of their own.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);

  // getifaddrs gives one entry per address; group them by interface, keeping the system's order.
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetworkInterface& owner = interfaceNamed(interfaces, *entry);
    // An entry without address text adds nothing here, but its interface is already in the list,
    // so interfaces without addresses are reported too.
    if (std::string text = addressText(*entry); !text.empty()) owner.addresses.push_back(std::move(text));
  }
  if (std::string routed = defaultRouteInterface(); !routed.empty()) {
    for (auto& known : interfaces) known.defaultRoute = known.name == routed;
  }
  return interfaces;
}

}  // namespace tavrin::platform
