/*
 * Checks how network interfaces are turned into pairing candidates: which addresses are kept, in
 * what order, and where the list is cut. Most tests build interfaces by hand with up() and
 * routed(), pass them to candidatesFromInterfaces and compare the result after addressesOf() has
 * flattened it, so they don't depend on the machine. One test reads the real interfaces instead,
 * and the last feeds ready-made candidates to pairingCertificateIPs.
 */
#include "pairing/network_candidates.h"

#include <gtest/gtest.h>

#include "pairing/pairing_certificate.h"

namespace tavrin::pairing {
namespace {

using platform::NetworkInterface;

// The values are positional: up, not loopback, then the addresses and running. Swapping two bool
// fields in NetworkInterface would still compile here but change what the tests mean.
NetworkInterface up(std::string name, std::vector<std::string> addresses) {
  return {std::move(name), true, false, std::move(addresses), /*running=*/true};
}

NetworkInterface routed(std::string name, std::vector<std::string> addresses) {
  NetworkInterface out = up(std::move(name), std::move(addresses));
  out.defaultRoute = true;
  return out;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> addressesOf(const std::vector<MobileNetworkCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.interfaceName + " " + c.address);
  return out;
}

TEST(NetworkCandidates, BuildsBothEndpoints) {
  // The prefix length is dropped from the address; the first port goes into the http endpoint, the
  // second into the https one.
  auto candidates = candidatesFromInterfaces({up("eth0", {"192.168.1.20/24"})}, 41000, 42000);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].interfaceName, "eth0");
  EXPECT_EQ(candidates[0].address, "192.168.1.20");
  EXPECT_EQ(candidates[0].endpoint, "http://192.168.1.20:41000/");
  EXPECT_EQ(candidates[0].tlsEndpoint, "https://192.168.1.20:42000/");
}

TEST(NetworkCandidates, KeepsOnlyPrivateIPv4OfUpNonLoopbackInterfaces) {
  std::vector<NetworkInterface> interfaces = {
      {"lo", true, true, {"127.0.0.1/8", "10.9.9.9/8"}},
      {"down0", false, false, {"10.0.0.7/8"}},
      up("eth0",
         {"169.254.3.4/16", "100.64.0.5/10", "8.8.8.8/24", "fe80::1/64", "fd00::1/64", "::ffff:10.1.1.1/128",
          "172.15.255.255/16", "172.32.0.1/16", "192.169.0.1/16", "11.0.0.1/8", "not-an-address/24",
          "10.1.1.1", "10.1.1.2/33", "10.1.1.3/x"}),
      up("eth1", {"172.16.0.1/12", "172.31.255.254/12", "10.255.255.255/8", "192.168.0.0/16"}),
  };
  EXPECT_EQ(addressesOf(candidatesFromInterfaces(interfaces, 1, 2)),
            (std::vector<std::string>{"eth1 10.255.255.255", "eth1 172.16.0.1", "eth1 172.31.255.254",
                                      "eth1 192.168.0.0"}));
}

TEST(NetworkCandidates, FirstInterfaceKeepsADuplicateAddress) {
  auto candidates = candidatesFromInterfaces(
      {up("wlan0", {"192.168.1.5/24", "10.0.0.2/8"}), up("eth0", {"192.168.1.5/24"})}, 1, 2);
  EXPECT_EQ(addressesOf(candidates), (std::vector<std::string>{"wlan0 10.0.0.2", "wlan0 192.168.1.5"}));
}

TEST(NetworkCandidates, SortsAsTextAndKeepsTheFirstEight) {
  auto candidates = candidatesFromInterfaces(
      {up("eth1", {"192.168.1.9/24", "192.168.1.10/24", "192.168.1.100/24"}),
       up("eth0", {"10.0.0.9/8", "10.0.0.10/8", "10.0.0.2/8"}),
       up("eth2", {"172.20.0.2/16", "172.20.0.1/16", "172.20.0.3/16"})},
      1, 2);
  EXPECT_EQ(addressesOf(candidates),
            (std::vector<std::string>{"eth0 10.0.0.10", "eth0 10.0.0.2", "eth0 10.0.0.9", "eth1 192.168.1.10",
                                      "eth1 192.168.1.100", "eth1 192.168.1.9", "eth2 172.20.0.1",
                                      "eth2 172.20.0.2"}));
}

TEST(NetworkCandidates, DefaultRouteFirstVirtualBridgesLastCutAfterOrdering) {
  // Still up and holding the route, so only the cleared running flag can exclude it.
  NetworkInterface notRunning = routed("enp3s0", {"192.168.1.20/24"});
  notRunning.running = false;
  struct Case {
    const char* what;
    std::vector<NetworkInterface> interfaces;
    std::vector<std::string> expected;
  };
  // Expected order is the default-route interface, then ordinary names, then virtual ones, each
  // group sorted as text. In the first case wlp2s0 is ninth in the input, so cutting before
  // ordering would lose it; virbr0 drops out instead. In the br-lan case the rank must be settled
  // before duplicates are removed, or the bridge would keep the address.
  const std::vector<Case> cases = {
      {"eight container networks beside the LAN",
       {up("br-0a1b2c3d4e5f", {"172.18.0.1/16"}), up("br-1a1b2c3d4e5f", {"172.19.0.1/16"}),
        up("br-2a1b2c3d4e5f", {"172.20.0.1/16"}), up("br-3a1b2c3d4e5f", {"172.21.0.1/16"}),
        up("br-4a1b2c3d4e5f", {"172.22.0.1/16"}), up("br-5a1b2c3d4e5f", {"172.23.0.1/16"}),
        up("docker0", {"172.17.0.1/16"}), up("virbr0", {"192.168.122.1/24"}), routed("wlp2s0", {"192.168.1.20/24"})},
       {"wlp2s0 192.168.1.20", "br-0a1b2c3d4e5f 172.18.0.1", "br-1a1b2c3d4e5f 172.19.0.1",
        "br-2a1b2c3d4e5f 172.20.0.1", "br-3a1b2c3d4e5f 172.21.0.1", "br-4a1b2c3d4e5f 172.22.0.1",
        "br-5a1b2c3d4e5f 172.23.0.1", "docker0 172.17.0.1"}},
      {"the routed interface before another LAN, both before a bridge",
       {up("docker0", {"172.17.0.1/16"}), up("enp0s31f6", {"10.0.0.5/8"}), routed("wlp2s0", {"192.168.1.20/24"})},
       {"wlp2s0 192.168.1.20", "enp0s31f6 10.0.0.5", "docker0 172.17.0.1"}},
      {"no default route known: ordinary names before virtual ones",
       {up("vEthernet (Default Switch)", {"172.29.16.1/20"}), up("veth9c3d", {"10.200.0.1/24"}),
        up("Ethernet", {"192.168.0.7/24"})},
       {"Ethernet 192.168.0.7", "vEthernet (Default Switch) 172.29.16.1", "veth9c3d 10.200.0.1"}},
      {"an interface that is up but not running is left out, even with the route",
       {notRunning, up("docker0", {"172.17.0.1/16"})},
       {"docker0 172.17.0.1"}},
      {"an address also on a bridge listed earlier counts under the routed interface",
       {up("br-lan", {"192.168.1.20/24"}), routed("enp3s0", {"192.168.1.20/24"})},
       {"enp3s0 192.168.1.20"}},
      {"a bridge that carries the default route is the LAN",
       {up("eth0", {"10.0.0.5/8"}), routed("br0", {"192.168.1.20/24"}), up("docker0", {"172.17.0.1/16"})},
       {"br0 192.168.1.20", "eth0 10.0.0.5", "docker0 172.17.0.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressesOf(candidatesFromInterfaces(c.interfaces, 1, 2)), c.expected) << c.what;
  }
}

TEST(NetworkCandidates, NothingQualifiesGivesAnEmptyList) {
  // No fallback to loopback or link-local addresses takes place.
  EXPECT_TRUE(candidatesFromInterfaces({{"lo", true, true, {"127.0.0.1/8"}}, up("eth0", {"169.254.1.1/16"})}, 1, 2)
                  .empty());
}

TEST(NetworkCandidates, MachineInterfacesIncludeLoopback) {
  auto interfaces = platform::listNetworkInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  bool sawLoopback = false;
  for (const auto& i : *interfaces) {
    if (i.loopback) {
      sawLoopback = true;
      // Real interfaces must report addresses with their prefix, the same form the hand-made ones
      // use.
      EXPECT_NE(std::find(i.addresses.begin(), i.addresses.end(), "127.0.0.1/8"), i.addresses.end());
    }
  }
  EXPECT_TRUE(sawLoopback);
  // Only success is checked, since a machine may have no private address at all.
  EXPECT_TRUE(privateIPv4Candidates(1, 2).has_value());
}

TEST(PairingCertificateIPs, LoopbackFirstThenCandidatesWithoutDuplicates) {
  std::vector<MobileNetworkCandidate> candidates = {
      {"eth0", "192.168.1.20", "", ""}, {"eth1", "127.0.0.1", "", ""}, {"eth2", "10.0.0.1", "", ""},
      {"eth3", "192.168.1.20", "", ""}, {"eth4", "fd00::1", "", ""},  {"eth5", "junk", "", ""}};
  EXPECT_EQ(pairingCertificateIPs(candidates), (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "10.0.0.1"}));
  EXPECT_EQ(pairingCertificateIPs({}), (std::vector<std::string>{"127.0.0.1"}));
}

}  // namespace
}  // namespace tavrin::pairing
