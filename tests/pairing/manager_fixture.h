// A pairing manager on a fake clock and a fake network list, whose listeners bind 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "http/listener.h"
#include "pairing/mobile_pairing.h"

namespace tavrin::pairing::testing {

// Corresponds to 2027-01-15T08:00:00Z; 300 s later is 08:05:00 and 28800 s later is 16:00:00 on
// the same day.
inline const core::SystemTime kStart = core::SystemTime(std::chrono::seconds(1'800'000'000));

class ManagerFixture : public ::testing::Test {
 protected:
  // Both lambdas capture `this` and use fields declared after manager_, so they may run only once
  // the fixture is fully built. handler_ is declared before manager_ and therefore outlives it.
  ManagerFixture()
      : handler_([](http::ResponseWriter& response, http::Request&) { response.write("pairing listener\n"); }),
        manager_(
            [this](std::string_view network, std::string_view address) -> core::Result<http::Listener> {
              ++listenCalls_;
              EXPECT_EQ(network, "tcp");
              EXPECT_EQ(address, "0.0.0.0:0");
              // The counter has already been raised, so 1 fails the first listen call and 2 the
              // second, while 0 matches no call.
              if (failListenAt_ == listenCalls_) return core::fail("bind: permission denied");
              // The requested wildcard address is replaced by loopback. Port 0 lets the system
              // choose a free port, so fixtures do not collide and acceptsConnections can probe
              // the result.
              auto listener = http::listenTCP("127.0.0.1", "0");
              if (listener) openedPorts_.push_back(listener->port());
              return listener;
            },
            [this](int httpPort, int tlsPort) -> core::Result<std::vector<MobileNetworkCandidate>> {
              // Runs before networksMu_ is taken, so a hook that blocks here does not stop
              // setNetworks or another thread's network call.
              if (beforeNetworks_) beforeNetworks_();
              std::lock_guard lock(networksMu_);
              ++networkCalls_;
              if (networksFail_) return core::fail("netlink: no buffer space");
              std::vector<MobileNetworkCandidate> out;
              for (const auto& [name, address] : networks_) {
                out.push_back({name, address, "http://" + address + ":" + std::to_string(httpPort) + "/",
                               "https://" + address + ":" + std::to_string(tlsPort) + "/"});
              }
              return out;
            }) {}

  core::Result<MobilePairingDescriptor> start(std::string_view edition, core::SystemTime at, bool force = false) {
    return manager_.startEdition(handler_, at, edition, force);
  }
  void setNetworks(std::vector<std::pair<std::string, std::string>> networks) {
    std::lock_guard lock(networksMu_);
    networks_ = std::move(networks);
  }

  http::FunctionHandler handler_;
  MobilePairingManager manager_;
  int listenCalls_ = 0;
  int failListenAt_ = 0;  // which listen call fails; 0: none
  std::vector<int> openedPorts_;
  std::mutex networksMu_;
  std::atomic<int> networkCalls_ = 0;
  bool networksFail_ = false;
  std::vector<std::pair<std::string, std::string>> networks_ = {{"eth0", "192.168.1.20"}};
  std::function<void()> beforeNetworks_;  // runs on each call of the network operation, before it answers
};

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool acceptsConnections(int port);

}  // namespace tavrin::pairing::testing
