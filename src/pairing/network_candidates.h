// The private IPv4 addresses through which a phone in the LAN can reach the pairing listeners.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/network.h"

namespace tavrin::pairing {

struct MobileNetworkCandidate {
  std::string interfaceName;
  std::string address;      // dotted decimal
  std::string endpoint;     // "http://" address ":" port "/"
  std::string tlsEndpoint;  // "https://" address ":" TLS port "/"
};

inline constexpr std::size_t kMaxNetworkCandidates = 8;

// Where an interface's addresses stand in the list: the phone is told the first candidate, which
// must be the LAN it shares with the PC, not a network of containers or virtual machines.
enum class NetworkRank { defaultRoute, other, virtualBridge };

// A name Docker, libvirt or Hyper-V gives its virtual bridges and links: "docker*", "br-*",
// "virbr*", "veth*", "vEthernet (*".
bool isVirtualBridgeName(std::string_view name);

// Running, non-loopback interfaces' IPv4 addresses in 10/8, 172.16/12 or 192.168/16, in the order
// of NetworkRank, then by interface name, then by address text; an address seen on two interfaces
// counts once, under the better ranked (else the first listed); at most 8, cut after ordering.
// Empty when there is none.
std::vector<MobileNetworkCandidate> candidatesFromInterfaces(const std::vector<platform::NetworkInterface>& interfaces,
                                                             int httpPort, int tlsPort);

// `candidatesFromInterfaces` over the machine's interfaces at this moment.
core::Result<std::vector<MobileNetworkCandidate>> privateIPv4Candidates(int httpPort, int tlsPort);

// A dotted-quad IPv4 text in one of the private ranges.
bool isPrivateIPv4(std::string_view address);

}  // namespace tavrin::pairing
