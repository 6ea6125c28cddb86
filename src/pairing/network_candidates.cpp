/*
 * Turns the machine's interface list into a short, ordered list of URLs for a phone to try. Each
 * "address/prefix" text is parsed, kept only if private, and printed back as dotted text, which is
 * also the key for spotting duplicates. Ranking, sorting and cutting work on the collected set, so
 * the listing order matters only when equally ranked interfaces share an address. No state is kept
 * between calls; a failed interface listing is passed on as an error, while no match gives an
 * empty list.
 */
#include "pairing/network_candidates.h"

#include "platform/address_text.h"  // inet_pton and inet_ntop

#include <algorithm>
#include <charconv>
#include <optional>
#include <map>

namespace tavrin::pairing {

namespace {

std::optional<in_addr> parseIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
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
  // from_chars stops at the first non-digit, so the end check rejects "24x"; it also accepts a
  // minus sign, hence the lower bound. The length is only validated, then dropped.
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

bool isVirtualBridgeName(std::string_view name) {
  for (std::string_view prefix : {"docker", "br-", "virbr", "veth", "vEthernet ("}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<MobileNetworkCandidate> candidatesFromInterfaces(const std::vector<platform::NetworkInterface>& interfaces,
                                                             int httpPort, int tlsPort) {
  struct Ranked {
    NetworkRank rank;
    MobileNetworkCandidate candidate;
  };
  std::vector<Ranked> ranked;
  // Holds indexes, not pointers, because `ranked` may reallocate as it grows. They stay valid
  // since entries are replaced in place and sorting starts after the last lookup.
  std::map<std::string, std::size_t> taken;  // address -> its entry in `ranked`
  for (const auto& networkInterface : interfaces) {
    if (!networkInterface.up || !networkInterface.running || networkInterface.loopback) continue;
    // The default route is tested first, so a bridge that carries it outranks ordinary interfaces
    // despite its name.
    const NetworkRank rank = networkInterface.defaultRoute                ? NetworkRank::defaultRoute
                             : isVirtualBridgeName(networkInterface.name) ? NetworkRank::virtualBridge
                                                                          : NetworkRank::other;
    for (const auto& text : networkInterface.addresses) {
      auto address = parseIPv4Prefix(text);
      if (!address || !inPrivateRange(*address)) continue;
      std::string shown = dotted(*address);
      MobileNetworkCandidate candidate{networkInterface.name, shown,
                                       "http://" + shown + ":" + std::to_string(httpPort) + "/",
                                       "https://" + shown + ":" + std::to_string(tlsPort) + "/"};
      // An address on two interfaces counts once: under the better ranked, else the first listed.
      if (auto seen = taken.find(shown); seen != taken.end()) {
        if (rank < ranked[seen->second].rank) ranked[seen->second] = {rank, std::move(candidate)};
        continue;
      }
      taken.emplace(shown, ranked.size());
      ranked.push_back({rank, std::move(candidate)});
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.candidate.interfaceName != b.candidate.interfaceName) return a.candidate.interfaceName < b.candidate.interfaceName;
    return a.candidate.address < b.candidate.address;
  });
  // Cut only now, so that virtual networks, however many, never push the LAN out.
  if (ranked.size() > kMaxNetworkCandidates) ranked.resize(kMaxNetworkCandidates);
  std::vector<MobileNetworkCandidate> candidates;
  for (auto& entry : ranked) candidates.push_back(std::move(entry.candidate));
  return candidates;
}

core::Result<std::vector<MobileNetworkCandidate>> privateIPv4Candidates(int httpPort, int tlsPort) {
  auto interfaces = platform::listNetworkInterfaces();
  if (!interfaces) return core::fail(interfaces.error());
  return candidatesFromInterfaces(*interfaces, httpPort, tlsPort);
}

}  // namespace tavrin::pairing
