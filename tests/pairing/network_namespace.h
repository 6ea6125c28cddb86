// Runs a test body inside a network namespace of its own, so that real LAN listeners can be
// opened on made-up private addresses without touching the machine's network.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrin::pairing::testing {

enum class NamespaceRun { passed, failed, unavailable };

// Forks; the child leaves for a new network namespace, brings "lo" up, runs each `ip` argument
// list of `setup` (e.g. {"addr", "add", "192.168.77.2/24", "dev", "lan0"}), then `body`, and
// reports whether any gtest expectation failed (failures print from the child). Unavailable when
// the namespace or the setup cannot be made (no privilege, no `ip`).
NamespaceRun runInNetworkNamespace(const std::vector<std::vector<std::string>>& setup,
                                   const std::function<void()>& body);

// A veth pair "lan0"/"lan1", both up, with `address` (with prefix) on "lan0".
std::vector<std::vector<std::string>> vethWithAddress(const std::string& address);

}  // namespace tavrin::pairing::testing

// Runs the body in a namespace and turns the child's result into this test's.
#define TAVRIN_IN_NETWORK_NAMESPACE(setup, ...)                                                 \
  do {                                                                                           \
    auto run_ = ::tavrin::pairing::testing::runInNetworkNamespace(setup, __VA_ARGS__);                \
    if (run_ == ::tavrin::pairing::testing::NamespaceRun::unavailable) {                         \
      GTEST_SKIP() << "network namespaces are not available here (needs root and iproute2)";     \
    }                                                                                            \
    EXPECT_TRUE(run_ == ::tavrin::pairing::testing::NamespaceRun::passed)                       \
        << "the namespaced child failed; its failures are printed above";                       \
  } while (0)
