// The system's IP address parsers and printers (inet_pton, inet_ntop), and the text form of an
// interface address, the same on every platform.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <string>

namespace tavrin::platform {

// "address/prefix", or "" for an address that is not IPv4 or IPv6 or a prefix that is unknown (< 0).
inline std::string addressWithPrefix(const sockaddr* address, int prefix) {
  if (address == nullptr || prefix < 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  } else {
    return {};
  }
  return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace tavrin::platform
