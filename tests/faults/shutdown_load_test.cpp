// A termination signal while many relay reads are in flight: the Bridge lets them finish or cuts
// them off at its 3-second grace deadline, and ends with status 0 soon after.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "extui-sim/simulator.h"
#include "faults/bridge_fixture.h"
#include "faults/fault_data.h"
#include "faults/namespaces.h"
#include "http/listener.h"
#include "http/server.h"

namespace tavrin::faults {
namespace {

constexpr auto shutdownGrace = 3s;
// Time for the closers after the grace period and for the process to be reaped on a busy machine.
constexpr auto exitMargin = 2s;
constexpr int readers = 48;

// Keep-alive readers of "/state" through the Bridge until told to stop.
class RelayReaders {
 public:
  explicit RelayReaders(int port) {
    for (int i = 0; i < readers; ++i) {
      threads_.emplace_back([this, port] {
        while (!stop_) {
          Connection connection(port);
          while (!stop_ && connection.send(request("GET", "/api/v1/8111/state", port))) {
            std::string reply = connection.readReply(10s);
            if (reply.empty()) break;
            (statusOf(reply) == 200 ? ok_ : other_)++;
          }
        }
      });
    }
  }
  ~RelayReaders() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int ok() const { return ok_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::atomic<int> other_{0};
  std::vector<std::thread> threads_;
};

TEST(ShutdownUnderLoad, EndsWithStatusZeroWithinTheGracePeriod) {
  if (!privateNetworkReady()) GTEST_SKIP() << "needs a private network namespace (root) for port 8111";
  struct Case {
    const char* name;
    extuisim::Mode mode;  // what the game does while the signal arrives
  } cases[] = {
      {"replies slowly: reads finish within the grace period", extuisim::Mode::slow},
      {"never replies: reads are cut off at the deadline", extuisim::Mode::hang},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extuisim::Simulator game(extuisim::Mode::valid, 500ms);
    http::Server gameServer(game, http::ServerLimits{});
    auto listener = http::listenTCP("127.0.0.1", "8111");
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_TRUE(gameServer.serve(std::move(*listener)));

    BridgeHome home;
    auto bridge = home.start(bridgeProgram);
    int port = readyPort(*bridge);
    ASSERT_GT(port, 0) << bridge->output();
    ASSERT_EQ(statusOf(exchange(port, "GET", "/api/v1/8111/state")), 200) << bridge->output();

    game.setMode(c.mode);
    auto before = game.requests().size();
    RelayReaders load(port);
    ASSERT_TRUE(terrain::testing::eventually([&] { return game.requests().size() >= before + readers; }));

    auto signalled = std::chrono::steady_clock::now();
    bridge->signal(SIGTERM);
    int status = bridge->waitForExit(shutdownGrace + exitMargin);
    auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(status, 0) << bridge->output();
    EXPECT_LT(took, shutdownGrace + exitMargin);
    gameServer.close();
  }
}

}  // namespace
}  // namespace tavrin::faults
