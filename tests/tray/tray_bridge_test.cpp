// The Bridge as a user runs it on a freedesktop desktop: its icon on a private session bus, with a
// fake panel and notification server and a stand-in for xdg-open.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/child_process.h"
#include "tray/bus_client.h"
#include "tray/fake_desktop.h"
#include "tray/tray_model.h"

namespace tavrin::tray {
namespace {

using namespace std::chrono_literals;
using testing::BusClient;
using testing::FakeDesktop;
using testing::PrivateBus;

int readyPort(tavrin::testing::ChildProcess& bridge) {
  std::smatch match;
  std::string line = bridge.waitForLine("Tavrin Bridge ready", 10s);
  if (!std::regex_search(line, match, std::regex(R"(address=127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(match[1]);
}

// The Bridge on the given session bus, with its runtime and cache folders below `home`.
std::unique_ptr<tavrin::testing::ChildProcess> startBridge(const std::string& busAddress, const std::string& home) {
  const char* path = getenv("PATH");
  const char* buildDir = getenv("TAVRIN_BUILD_DIR");
  // `home` comes first in PATH, so the stub there is found before a real xdg-open. The runtime
  // directory is private too: it holds no systemd socket, so the opener is started directly and
  // not in a scope on the user's machine.
  return std::make_unique<tavrin::testing::ChildProcess>(
      std::string(buildDir ? buildDir : ".") + "/tavrin-bridge", std::vector<std::string>{"-listen=127.0.0.1:0"},
      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                               "PATH=" + home + ":" + (path ? path : "/usr/bin:/bin"), "XDG_RUNTIME_DIR=" + home + "/run",
                               "XDG_CACHE_HOME=" + home + "/cache"});
}

// Runs the real program through a whole session: icon and menu, a click that opens a link, a
// restart of the panel, and Exit from the menu. The fake desktop is on the bus before the Bridge
// starts, so the icon can register at once.
TEST(TrayBridge, IconMenuClicksWatcherRestartAndExit) {
  if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeDesktop desktop(bus.address());
  BusClient client(testing::connectTo(bus.address()));
  ASSERT_TRUE(client.connected());

  char pattern[] = "/tmp/tavrin-tray-bridge-XXXXXX";
  const std::string home = mkdtemp(pattern);
  std::filesystem::create_directories(home + "/run");
  std::filesystem::create_directories(home + "/cache");
  // The stub has to be in place before the pairing click below, which would otherwise reach
  // whatever xdg-open the rest of PATH offers.
  testing::writeOpenerStub(home);
  auto bridge = startBridge(bus.address(), home);
  const int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();

  ASSERT_TRUE(desktop.waitForRegistrations(1, 10s)) << bridge->output();
  const std::string item = desktop.registrations().front().service;

  // The expected table is built for the port the Bridge reported. The exit callback stays empty
  // because the table is only read here.
  const auto expected = trayMenuItems(defaultTrayConfig("127.0.0.1:" + std::to_string(port), {}));
  const auto root = client.layout(item, "/MenuBar");
  ASSERT_EQ(root.children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& node = root.children[i];
    if (expected[i].flags == menuFlagSeparator) {
      EXPECT_EQ(node.texts.at("type"), "separator") << i;
    } else {
      EXPECT_EQ(node.texts.at("label"), expected[i].text) << i;
    }
  }
  // Here the flag must be sent: at() throws when the header leaves "enabled" out.
  EXPECT_FALSE(root.children[0].flags.at("enabled"));

  ASSERT_TRUE(client.menuEvent(item, 1002, "clicked"));
  EXPECT_EQ(testing::waitForFile(home + "/opened", 10s), "http://127.0.0.1:" + std::to_string(port) + "/mobile-pairing\n");
  // The browser's opener is not the Bridge's: a Ctrl+C or a stop of the Bridge leaves it alone.
  const auto opener = testing::readOpenerIdentity(home);
  EXPECT_EQ(opener.session, opener.pid);
  // The Bridge has to be still running at this point, since its session is looked up by its
  // process id.
  EXPECT_NE(opener.session, static_cast<long>(getsid(bridge->pid())));
  EXPECT_EQ(opener.output, "/dev/null");

  desktop.restartWatcher();
  EXPECT_TRUE(desktop.waitForRegistrations(2, 10s));
  // The first notification is awaited before the round trip, so the count below can only differ
  // from 1 if a further one was sent.
  ASSERT_TRUE(desktop.waitForNotifications(1, 10s));
  EXPECT_EQ(client.layout(item, "/MenuBar").children.size(), expected.size());  // a round trip after the restart
  EXPECT_EQ(desktop.notifications().size(), 1u);

  // Exit from the menu must end the process normally, with code 0, and take the item's name off
  // the bus.
  ASSERT_TRUE(client.menuEvent(item, menuIdExit, "clicked"));
  EXPECT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
  EXPECT_FALSE(client.hasOwner(item));
  EXPECT_EQ(bridge->output().find("notification area icon unavailable"), std::string::npos) << bridge->output();
  // The child process object goes before its runtime and cache directories are deleted, so nothing
  // is still using them.
  bridge.reset();
  std::filesystem::remove_all(home);
}

// A panel that comes after the Bridge (autostart at login): the Bridge serves meanwhile, says it
// waits, and shows its icon and its one balloon when the panel comes, and again after a restart.
TEST(TrayBridge, APanelThatComesLaterGetsTheIconAndTheBalloon) {
  if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeDesktop desktop(bus.address(), /*withWatcher=*/false);
  char pattern[] = "/tmp/tavrin-tray-bridge-XXXXXX";
  const std::string home = mkdtemp(pattern);
  // Deletes the directory on every way out of the test, also when an ASSERT returns early. It is
  // declared before `bridge`, so it is destroyed after it.
  struct RemoveHome {
    std::string path;
    ~RemoveHome() { std::filesystem::remove_all(path); }
  } removeHome{home};
  // No opener stub is written in this test, as it clicks nothing that opens a link.
  std::filesystem::create_directories(home + "/run");
  std::filesystem::create_directories(home + "/cache");

  auto bridge = startBridge(bus.address(), home);
  const int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  // The web server must answer while no panel exists, so waiting for the watcher may not hold up
  // the rest of the Bridge. "Connection: close" asks the server to end the connection after this
  // reply.
  const std::string reply = tavrin::testing::httpExchange(
      "127.0.0.1", port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"status\":\"ok\",\"input\":\"official-8111-only\"}")) << reply;
  // Shows that the reply above really came before the icon had anywhere to register.
  EXPECT_TRUE(desktop.registrations().empty());
  EXPECT_FALSE(bridge->waitForLine("notification area icon waits for the notification area", 5s).empty())
      << bridge->output();

  desktop.claimWatcher();
  ASSERT_TRUE(desktop.waitForRegistrations(1, 10s)) << bridge->output();
  const std::string item = desktop.registrations().front().service;
  ASSERT_TRUE(desktop.waitForNotifications(1, 10s)) << bridge->output();
  EXPECT_EQ(desktop.notifications()[0].summary, trayBalloonTitle());
  BusClient client(testing::connectTo(bus.address()));
  ASSERT_TRUE(client.connected());
  const auto expected = trayMenuItems(defaultTrayConfig("127.0.0.1:" + std::to_string(port), {}));
  EXPECT_EQ(client.layout(item, "/MenuBar").children.size(), expected.size());

  desktop.restartWatcher();
  ASSERT_TRUE(desktop.waitForRegistrations(2, 10s));
  EXPECT_EQ(client.layout(item, "/MenuBar").children.size(), expected.size());  // a round trip after the restart
  EXPECT_EQ(desktop.notifications().size(), 1u);

  // A termination signal must end the Bridge as cleanly as Exit in the menu does: code 0 and no
  // complaint about the icon in its output.
  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
  EXPECT_EQ(bridge->output().find("notification area icon unavailable"), std::string::npos) << bridge->output();
}

}  // namespace
}  // namespace tavrin::tray
