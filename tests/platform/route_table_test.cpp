/*
 * Feeds routing tables, written out as text, to defaultRouteInterfaceIn and compares the interface
 * name it returns. The text goes in as a plain string, so the machine's own routes play no part.
 * An empty name is the answer when no line qualifies as a usable default route.
 */
#include "platform/route_table.h"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Ends each line with a newline, so the case without a final newline has to build its text from
// kHeader by hand.
std::string table(std::initializer_list<const char*> lines) {
  std::string text = kHeader;
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

TEST(RouteTable, DefaultRouteWithTheLowestMetric) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // A default route here has destination and mask both zero, and the low flag bit set: 0003
  // qualifies, 0002 does not. With metrics 600 and 100 the second line wins; with 100 and 100 the
  // first one stays.
  const std::vector<Case> cases = {
      {"one default route among subnet routes",
       table({"docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0",
              "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
              "enp3s0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0"}),
       "enp3s0"},
      {"two default routes: the lower metric wins, whatever the order",
       table({"wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0",
              "enp3s0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0"}),
       "enp3s0"},
      {"equal metrics: the first line",
       table({"wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
              "enp3s0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0"}),
       "wlp2s0"},
      {"a default route that is not up, and a host route with mask 0 but a destination",
       table({"enp3s0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0",
              "tun0\t0100000A\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0"}),
       ""},
      {"short and unreadable lines are skipped", table({"enp3s0\t00000000", "eth0\tzz\t0\t0003\t0\t0\t1\t00000000"}), ""},
      {"only the header", table({}), ""},
      {"nothing at all", "", ""},
      {"no newline at the end", std::string(kHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", "eth0"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultRouteInterfaceIn(c.text), c.expected) << c.what;
}

}  // namespace
}  // namespace tavrin::platform
