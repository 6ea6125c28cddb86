#include "pairing/network_candidates.h"

#include "platform/address_text.h"  // inet_pton and inet_ntop

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

namespace tavrin::pairing {

namespace {

std::optional<in_addr> parseIPv4(std::string_view text) {
  std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return address;
}

bool inPrivateRange(in_addr address) {
  std::uint32_t a = ntohl(address.s_addr);
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

// An "address/prefix" text that holds an IPv4 address with a valid prefix length.
std::optional<in_addr> parseIPv4Prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view prefix = text.substr(slash + 1);
  int bits = -1;
  auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  if (error != std::errc() || end != prefix.data() + prefix.size() || prefix.empty() || bits < 0 || bits > 32) {
    return std::nullopt;
  }
  return parseIPv4(text.substr(0, slash));
}

std::string dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

bool isPrivateIPv4(std::string_view address) {
  auto parsed = parseIPv4(address);
  return parsed && inPrivateRange(*parsed);
}

std::vector<MobileNetworkCandidate> candidatesFromInterfaces(const std::vector<platform::NetworkInterface>& interfaces,
                                                             int httpPort, int tlsPort) {
  std::set<std::string> taken;
  std::vector<MobileNetworkCandidate> candidates;
  for (const auto& networkInterface : interfaces) {
    if (!networkInterface.up || networkInterface.loopback) continue;
    for (const auto& text : networkInterface.addresses) {
      auto address = parseIPv4Prefix(text);
      if (!address || !inPrivateRange(*address)) continue;
      std::string shown = dotted(*address);
      if (!taken.insert(shown).second) continue;  // the first interface that lists it keeps it
      candidates.push_back({networkInterface.name, shown,
                            "http://" + shown + ":" + std::to_string(httpPort) + "/",
                            "https://" + shown + ":" + std::to_string(tlsPort) + "/"});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.interfaceName != b.interfaceName) return a.interfaceName < b.interfaceName;
    return a.address < b.address;
  });
  if (candidates.size() > kMaxNetworkCandidates) candidates.resize(kMaxNetworkCandidates);
  return candidates;
}

core::Result<std::vector<MobileNetworkCandidate>> privateIPv4Candidates(int httpPort, int tlsPort) {
  auto interfaces = platform::listNetworkInterfaces();
  if (!interfaces) return core::fail(interfaces.error());
  return candidatesFromInterfaces(*interfaces, httpPort, tlsPort);
}

}  // namespace tavrin::pairing
