// The Bridge as a user runs it: a child process with its own runtime and cache folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "http/listener.h"
#include "support/child_process.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Set in main before the tests run; AutoPortSelection is skipped while it is false.
bool privateNetwork = false;

// Gives each test a fresh home_ that all the processes it starts share, so a second Bridge in the
// same test sees the first one's runtime and cache folders. Processes held by a test's local
// variables are destroyed before TearDown removes the folders.
class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tavrin-bridge-XXXXXX";
    home_ = mkdtemp(pattern);
    std::filesystem::create_directories(home_ + "/run");
    std::filesystem::create_directories(home_ + "/cache");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("XDG_RUNTIME_DIR=" + home_ + "/run");
    env.push_back("XDG_CACHE_HOME=" + home_ + "/cache");
    env.push_back("DISPLAY=");
    env.push_back("WAYLAND_DISPLAY=");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=");  // no desktop session: the Bridge runs without an icon
    // Without TAVRIN_BUILD_DIR the program is looked for in the current directory.
    const char* buildDir = getenv("TAVRIN_BUILD_DIR");
    return std::make_unique<ChildProcess>(std::string(buildDir ? buildDir : ".") + "/tavrin-bridge", args, env);
  }

  static int readyPort(ChildProcess& bridge) {
    std::smatch match;
    std::string line = bridge.waitForLine("Tavrin Bridge ready", 10s);
    if (!std::regex_search(line, match, std::regex(R"(address=127\.0\.0\.1:(\d+))"))) return 0;
    return std::stoi(match[1]);
  }

  // `extra` holds whole header lines, each with its own line break, because the blank line that
  // ends the headers follows it directly.
  static std::string get(int port, const std::string& path, const std::string& extra = "") {
    return testing::httpExchange("127.0.0.1", port,
                                 "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n");
  }

  std::string home_;
};

TEST_F(BridgeProcess, ServesHealthAndStopsOnInterruptWithStatusZero) {
  auto bridge = start({"-listen=127.0.0.1:0"});
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  std::string reply = get(port, "/healthz");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"status\":\"ok\",\"input\":\"official-8111-only\"}")) << reply;
  // A missing icon is only a warning and the Bridge goes on serving. The line may come after the
  // ready line, so it is waited for and not looked up in the output so far.
  EXPECT_NE(bridge->waitForLine("WARN notification area icon unavailable error=", 5s), "");

  bridge->signal(SIGINT);
  EXPECT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
}

TEST_F(BridgeProcess, TerminationSignalAlsoEndsWithStatusZero) {
  auto bridge = start({"-listen=127.0.0.1:0"});
  ASSERT_GT(readyPort(*bridge), 0) << bridge->output();
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitForExit(10s), 0);
}

// Ctrl+C pressed again and again while the Bridge shuts down, up to and past its exit.
TEST_F(BridgeProcess, InterruptsWhileStoppingAreHarmless) {
  auto bridge = start({"-listen=127.0.0.1:0"});
  ASSERT_GT(readyPort(*bridge), 0) << bridge->output();
  // The pauses alone spread the 400 signals over at least 0.4 seconds, so they can arrive at
  // different stages of the shutdown. The exit status must still be 0, not death by a signal.
  for (int i = 0; i < 400; ++i) {
    bridge->signal(SIGINT);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
}

TEST_F(BridgeProcess, DNSRebindingHostIsRefused) {
  auto bridge = start({"-listen=127.0.0.1:0"});
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0);
  // The connection goes to loopback, but Host carries a foreign name, as a browser sends it after
  // DNS rebinding. The port is the right one, so only the name can be the cause of the 403.
  std::string reply = testing::httpExchange(
      "127.0.0.1", port, "GET /healthz HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
  EXPECT_TRUE(reply.ends_with("host forbidden\n")) << reply;
}

// A request target in absolute form passes the same Host check as the origin form.
TEST_F(BridgeProcess, AbsoluteFormTargetsMeetTheHostCheck) {
  auto bridge = start({"-listen=127.0.0.1:0"});
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0);
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string rebound = "attacker.example:" + std::to_string(port);
  // One request line and Host header with the expected reply; an empty body means that only the
  // status is checked.
  struct Case {
    std::string target;
    std::string host;
    std::string status;
    std::string body;
  };
  // A target and Host that agree on a foreign name give 403, while a disagreement gives 400
  // whichever of the two is foreign. Schemes other than http give 400 even when the host is right.
  const std::vector<Case> cases{
      {"http://" + self + "/healthz", self, "200", R"({"status":"ok","input":"official-8111-only"})"},
      {"http://" + rebound + "/healthz", rebound, "403", "host forbidden\n"},
      {"http://" + self + "/healthz", rebound, "400", ""},  // the target and Host disagree
      {"http://" + rebound + "/healthz", self, "400", ""},
      {"https://" + self + "/healthz", self, "400", ""},
      {"ws://" + self + "/healthz", self, "400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    std::string reply = testing::httpExchange(
        "127.0.0.1", port, "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply;
    if (!c.body.empty()) {
      // The blank line before the body makes this a comparison with the whole body and not just
      // with its end.
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
    }
  }
}

// The second start names where the first one serves, on its standard error (its log here).
TEST_F(BridgeProcess, SecondInstanceSaysAlreadyRunningAndWhereWithoutBinding) {
  auto first = start({"-listen=127.0.0.1:0"});
  const int port = readyPort(*first);
  ASSERT_GT(port, 0);
  auto second = start({"-listen=127.0.0.1:0"});
  // Finding another Bridge running is not an error, so the status is 0; the missing ready line
  // below shows that this one never began to serve.
  EXPECT_EQ(second->waitForExit(10s), 0);
  EXPECT_NE(second->output().find("INFO Tavrin Bridge is already running address=127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << second->output();
  EXPECT_EQ(second->output().find("Tavrin Bridge ready"), std::string::npos);

  // Flag errors come before the instance check.
  auto badFlags = start({"-listen=localhost:8878"});
  // The first Bridge is still running, so a start that checked for it first would end with 0
  // instead of 2. The address is refused because localhost is a name and not an IP.
  EXPECT_EQ(badFlags->waitForExit(10s), 2);
  EXPECT_NE(badFlags->output().find("invalid listener configuration error=\"listener must use an explicit loopback IP\""),
            std::string::npos)
      << badFlags->output();
}

// Each text only has to occur somewhere in the output. Bad values and unknown flags end with 2,
// while asking for help ends with 0; a single trailing slash already makes an origin inexact.
TEST_F(BridgeProcess, ConfigurationErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"-allowed-origin=https://tavrin.app/"}, 2, "invalid browser origin error=\"origin must be an exact HTTP(S) origin\""},
      {{"-allowed-origin=http://tavrin.app"}, 2, "origin must use HTTPS except for loopback development"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-h"}, 0, "loopback listener address (default \"auto\")"},
  };
  for (const auto& c : cases) {
    auto bridge = start(c.args);
    EXPECT_EQ(bridge->waitForExit(10s), c.status) << c.args[0];
    EXPECT_NE(bridge->output().find(c.text), std::string::npos) << bridge->output();
  }
}

// With 8878 taken, the Bridge must move on to 8879. Once the whole range is taken it must give up
// with status 1 and report the error of the last port tried, 8897.
TEST_F(BridgeProcess, AutoPortSelection) {
  if (!privateNetwork) GTEST_SKIP() << "needs a private network namespace (root)";
  auto taken = http::listenTCP("127.0.0.1", "8878");
  ASSERT_TRUE(taken.has_value());
  {
    // This Bridge has to be gone before the test binds 8879 itself, so it is stopped and waited
    // for in a block of its own.
    auto bridge = start({});
    EXPECT_EQ(readyPort(*bridge), 8879) << bridge->output();
    bridge->signal(SIGINT);
    EXPECT_EQ(bridge->waitForExit(10s), 0);
  }
  std::vector<http::Listener> all;
  // These 19 listeners and `taken` fill all 20 ports from 8878 to 8897; the vector keeps them open
  // while the next Bridge tries them.
  for (int port = 8879; port <= 8897; ++port) all.push_back(std::move(*http::listenTCP("127.0.0.1", std::to_string(port))));
  auto bridge = start({});
  EXPECT_EQ(bridge->waitForExit(10s), 1);
  EXPECT_NE(bridge->output().find("ERROR gateway listener failed error=\"no Bridge port available in 8878-8897: listen "
                                  "tcp 127.0.0.1:8897: bind: Address already in use\""),
            std::string::npos)
      << bridge->output();
}

}  // namespace
}  // namespace tavrin

// The network namespace is entered before any test runs, because child processes inherit it from
// this one.
int main(int argc, char** argv) {
  // Fixed ports are tested in a network of the test's own, so they never meet a real Bridge.
  tavrin::privateNetwork = tavrin::testing::enterPrivateNetworkNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
