#include "pairing/network_candidates.h"

#include <gtest/gtest.h>

#include "pairing/pairing_certificate.h"

namespace tavrin::pairing {
namespace {

using platform::NetworkInterface;

NetworkInterface up(std::string name, std::vector<std::string> addresses) {
  return {std::move(name), true, false, std::move(addresses)};
}

std::vector<std::string> addressesOf(const std::vector<MobileNetworkCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.interfaceName + " " + c.address);
  return out;
}

TEST(NetworkCandidates, BuildsBothEndpoints) {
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

TEST(NetworkCandidates, NothingQualifiesGivesAnEmptyList) {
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
      EXPECT_NE(std::find(i.addresses.begin(), i.addresses.end(), "127.0.0.1/8"), i.addresses.end());
    }
  }
  EXPECT_TRUE(sawLoopback);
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
