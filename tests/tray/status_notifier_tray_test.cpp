// The tray on freedesktop desktops, against a private session bus with a fake panel and
// notification server: what a panel reads, what clicks do, and how start-up fails.
#include "tray/linux/status_notifier_tray.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "support/log_capture.h"
#include "tray/bus_client.h"
#include "tray/fake_desktop.h"
#include "tray/linux/url_opener.h"
#include "tray/tray_icon.h"
#include "tray/tray_model.h"
#include "tray/tray_task.h"

namespace tavrin::tray {
namespace {

using namespace std::chrono_literals;
using testing::BusClient;
using testing::FakeDesktop;
using testing::PrivateBus;
using tavrin::testing::LogCapture;

// Sets or removes an environment variable for one test.
class ScopedEnv {
 public:
  // An empty optional removes the variable, which differs from setting it to "": several tests
  // need it to be absent. The change affects the whole process, so it must be in place before the
  // tray or opener under test starts.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied here because the pointer from getenv may stop being valid once
    // setenv or unsetenv runs on the next line.
    if (const char* old = getenv(name)) previous_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // Puts back the earlier state, including "was not set". Nested instances unwind in reverse order
  // of construction, so the outermost one restores the value from before the test.
  ~ScopedEnv() {
    if (previous_) setenv(name_, previous_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Stays empty when the variable did not exist, which tells the destructor to unset it and not
  // leave an empty value behind.
  std::optional<std::string> previous_;
};

// A fresh directory under /tmp for stubs and their output, deleted with everything in it when the
// object goes. Members and locals that write into it should end before it does.
class TempDir {
 public:
  TempDir() {
    // This has to be a writable array and not a pointer to a literal, since mkdtemp replaces the
    // six X characters in place.
    char pattern[] = "/tmp/tavrin-tray-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TrayConfig testConfig(std::function<void()> requestExit = {}) {
  return defaultTrayConfig("127.0.0.1:18878", std::move(requestExit));
}

// Covers the ways to look for a bus: an explicit address that nothing listens on, a runtime
// directory without a bus, and neither variable. Each must come back as an error from startTray.
TEST(StatusNotifierTray, WithoutASessionBusStartFailsClearly) {
  struct Case {
    // An empty optional means the variable is absent for that case.
    std::optional<std::string> address, runtimeDir;
    std::string message;
  };
  const Case cases[] = {
      {"unix:path=/nonexistent/tavrin-test-bus", std::nullopt, "no session bus: "},
      {std::nullopt, "/nonexistent", "no session bus: "},
      {std::nullopt, std::nullopt, "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set"},
  };
  for (const Case& c : cases) {
    // Both variables are set or removed in each round, so the session bus of the desktop that runs
    // the tests cannot be found by accident. They are restored at the end of the round.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", c.runtimeDir);
    auto started = startTray(testConfig());
    ASSERT_FALSE(started);
    // Only the start is compared, because the first two cases go on with a reason that the table
    // leaves open.
    EXPECT_TRUE(started.error().message().starts_with(c.message)) << started.error().message();
  }
}

// Gives each test a bus of its own, a directory with an opener stub and a client that plays the
// panel's part. A test first creates its FakeDesktop, then starts the tray through startItem or
// startTrayTask, and reads the results through client_, the desktop and opened().
class WithSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so tests can use bus_ and client_
    // without checking them.
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    // The tray config carries no bus address; the tray finds its bus through the environment, so
    // this must come before any start of the tray.
    address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    testing::writeOpenerStub(stubs_.path());
    client_ = std::make_unique<BusClient>(testing::connectTo(bus_->address()));
    ASSERT_TRUE(client_->connected());
  }

  // Starts the tray with the opener stub.
  bool startTrayTask() {
    // The opener is given by its full path inside stubs_, so a click in these tests writes a file
    // and starts no browser.
    auto started = runTrayTask(freedesktop::makeStatusNotifierTray(
        testConfig([this] { ++exitRequests_; }), freedesktop::UrlOpener(stubs_.path() + "/xdg-open")));
    if (!started) ADD_FAILURE() << started.error().message();
    else tray_ = std::move(*started);
    return started.has_value();
  }

  // Starts the tray; returns the item's bus name ("" on failure).
  std::string startItem(FakeDesktop& desktop) {
    // Waits for the panel to have seen the item, since starting the tray does not by itself mean
    // that the registration has arrived. Callers assert that the name is not empty before they use
    // it.
    if (!startTrayTask() || !desktop.waitForRegistrations(1, 5s)) return "";
    return desktop.registrations().front().service;
  }

  // What the opener stub was asked to open, waiting up to five seconds for it. A test that opens a
  // second link deletes the file first, or it would read the earlier link again.
  std::string opened() { return testing::waitForFile(stubs_.path() + "/opened", 5s); }

  // Members are destroyed from the bottom up, and the order matters: the tray goes first, while
  // the counter that its exit callback uses, the client, the stubs, the environment and the bus
  // still exist.
  std::unique_ptr<PrivateBus> bus_;
  std::optional<ScopedEnv> address_;
  TempDir stubs_;
  std::unique_ptr<BusClient> client_;
  // Atomic, so that the exit callback may run on another thread than the test that polls the
  // count.
  std::atomic<int> exitRequests_{0};
  std::unique_ptr<TrayController> tray_;
};

// At login the Bridge often starts before the panel: the icon, its menu and the one start-up
// notification come when the watcher does, and a later restart of the panel brings the icon back.
TEST_F(WithSessionBus, AWatcherThatComesLaterGetsTheItemAndTheOneNotification) {
  // Created before the tray so that lines logged during start-up are caught too.
  LogCapture log;
  FakeDesktop desktop(bus_->address(), /*withWatcher=*/false);
  ASSERT_TRUE(startTrayTask());
  EXPECT_TRUE(log.waitFor("INFO notification area icon waits for the notification area", 5s));
  EXPECT_FALSE(desktop.waitForNotifications(1, 300ms)) << "no balloon without an icon";

  desktop.claimWatcher();
  ASSERT_TRUE(desktop.waitForRegistrations(1, 5s));
  // The name is kept to compare it with the registration after the restart: the same name there
  // shows that the tray stayed on the bus and only registered again.
  const std::string item = desktop.registrations().front().service;
  ASSERT_TRUE(desktop.waitForNotifications(1, 5s));
  EXPECT_EQ(desktop.notifications()[0].summary, trayBalloonTitle());
  EXPECT_TRUE(log.waitFor("INFO notification area icon shown", 5s));
  EXPECT_EQ(client_->layout(item, "/MenuBar").children.size(), trayMenuItems(testConfig()).size());

  desktop.restartWatcher();
  // The fake desktop's list keeps growing over a restart, so the second entry is the registration
  // with the new watcher.
  ASSERT_TRUE(desktop.waitForRegistrations(2, 5s));
  EXPECT_EQ(desktop.registrations()[1].service, item);
  ASSERT_TRUE(client_->menuEvent(item, 1001, "clicked"));  // a round trip after which a balloon would show
  EXPECT_EQ(opened(), testConfig().webURL + "\n");
  EXPECT_EQ(desktop.notifications().size(), 1u);
}

TEST_F(WithSessionBus, ItemDescribesItselfAndShowsOneStartUpNotification) {
  FakeDesktop desktop(bus_->address());
  const std::string item = startItem(desktop);
  ASSERT_FALSE(item.empty());
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;
  // On D-Bus a name that begins with ":" is the unique name of a connection, as opposed to the
  // well-known name the item asked for.
  EXPECT_TRUE(desktop.registrations().front().sender.starts_with(":")) << "registered from its own connection";
  const char* path = "/StatusNotifierItem";
  const char* sni = "org.kde.StatusNotifierItem";
  EXPECT_EQ(client_->stringProperty(item, path, sni, "Category"), "ApplicationStatus");
  EXPECT_EQ(client_->stringProperty(item, path, sni, "Status"), "Active");
  EXPECT_EQ(client_->stringProperty(item, path, sni, "Title"), "Tavrin Bridge");
  EXPECT_EQ(client_->stringProperty(item, path, sni, "Id"), "tavrin-bridge");
  // The extra argument is the D-Bus type: this property is an object path ("o") and not a string.
  EXPECT_EQ(client_->stringProperty(item, path, sni, "Menu", "o"), "/MenuBar");
  EXPECT_EQ(client_->stringProperty(item, "/MenuBar", "com.canonical.dbusmenu", "Status"), "normal");

  const auto pixmaps = client_->iconPixmaps(item);
  ASSERT_EQ(pixmaps.size(), 6u);
  for (const auto& [size, centre] : pixmaps) {
    const auto rgba = drawTavrinIconRGBA(size);
    // Byte offset of the centre pixel in a row-major image with four bytes per pixel. For size 32
    // that is (16 * 32 + 16) * 4 = 2112.
    const std::size_t at = (static_cast<std::size_t>(size / 2) * size + size / 2) * 4;
    // The drawing stores R, G, B, A as bytes, while the pixmap value is one number with alpha on
    // top, then red, green and blue. Alpha is widened to unsigned first because 255 shifted left
    // by 24 does not fit a signed int.
    EXPECT_EQ(centre, static_cast<unsigned>(rgba[at + 3]) << 24 | rgba[at] << 16 | rgba[at + 1] << 8 | rgba[at + 2])
        << "size " << size;
  }

  ASSERT_TRUE(desktop.waitForNotifications(1, 5s));
  const auto shown = desktop.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, trayBalloonTitle());
  EXPECT_EQ(shown[0].body, trayBalloonText());
  EXPECT_TRUE(shown[0].actions.empty());
}

// Compares the menu on the bus with trayMenuItems row by row, so a change to the table needs no
// change here unless the mapping itself changes.
TEST_F(WithSessionBus, MenuLayoutFollowsTheMenuTable) {
  FakeDesktop desktop(bus_->address());
  const std::string item = startItem(desktop);
  ASSERT_FALSE(item.empty());
  const auto expected = trayMenuItems(testConfig());
  const auto root = client_->layout(item, "/MenuBar");
  ASSERT_EQ(root.id, 0);
  EXPECT_EQ(root.texts.at("children-display"), "submenu");
  ASSERT_EQ(root.children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& node = root.children[i];
    SCOPED_TRACE("position " + std::to_string(i));
    // Rows without a command number get their position plus one: the header at index 0 becomes 1
    // and the first separator at index 1 becomes 2. They cannot keep 0, which is the root's id.
    EXPECT_EQ(node.id, expected[i].id != 0 ? static_cast<int>(expected[i].id) : static_cast<int>(i + 1));
    if (expected[i].flags == menuFlagSeparator) {
      EXPECT_EQ(node.texts.at("type"), "separator");
      EXPECT_FALSE(node.texts.contains("label"));
      continue;
    }
    EXPECT_EQ(node.texts.at("label"), expected[i].text);
    // A missing "enabled" counts as enabled, which is the dbusmenu default, so only an explicit
    // false must match a greyed row.
    EXPECT_EQ(node.flags.contains("enabled") && !node.flags.at("enabled"), expected[i].flags == menuFlagGrayedDisabled);
    EXPECT_EQ(node.texts.contains("icon-name"), expected[i].id == menuIdOpenWeb);
  }
  EXPECT_EQ(root.children[0].texts.at("label"), "Tavrin Bridge v" + testConfig().bridgeVersion + " · 只读 8111");

  // A panel may ask for some properties only.
  const auto labelsOnly = client_->layout(item, "/MenuBar", {"label"});
  // With the filter, the header loses its "enabled" flag, the separator has nothing to send, and
  // the web row keeps its label but not its icon name.
  ASSERT_EQ(labelsOnly.children.size(), expected.size());
  EXPECT_TRUE(labelsOnly.children[0].flags.empty());
  EXPECT_TRUE(labelsOnly.children[1].texts.empty());
  EXPECT_EQ(labelsOnly.children[2].texts.size(), 1u);
}

// Events that must do nothing go first; the one opening that follows shows they opened nothing.
TEST_F(WithSessionBus, ClicksRunTheirActionsAndNothingElse) {
  FakeDesktop desktop(bus_->address());
  const std::string item = startItem(desktop);
  ASSERT_FALSE(item.empty());
  const TrayConfig config = testConfig();
  struct Case {
    int id;
    const char* event;
  };
  // Ids 1 and 2 are the header and the first separator, 1001 is a real item with events other than
  // a click, and 999 belongs to no row.
  for (const Case& inert : {Case{1, "clicked"}, Case{2, "clicked"}, Case{1001, "hovered"}, Case{1001, "opened"},
                            Case{999, "clicked"}}) {
    // The reply is not checked, since the test is about the lack of an effect and not about how
    // the tray answers.
    client_->menuEvent(item, inert.id, inert.event);
  }
  ASSERT_TRUE(client_->menuEvent(item, 1003, "clicked"));
  EXPECT_EQ(opened(), config.launcherURL + "\n");
  EXPECT_EQ(exitRequests_, 0);

  // Without this, opened() would find the launcher link from the click before and not wait for the
  // new one.
  std::filesystem::remove(stubs_.path() + "/opened");
  ASSERT_TRUE(client_->activate(item));  // a left click on the icon opens the web app
  EXPECT_EQ(opened(), config.webURL + "\n");

  std::filesystem::remove(stubs_.path() + "/opened");
  ASSERT_TRUE(client_->menuEvent(item, 1002, "clicked"));
  EXPECT_EQ(opened(), "http://127.0.0.1:18878/mobile-pairing\n");

  ASSERT_TRUE(client_->menuEvent(item, menuIdExit, "clicked"));
  // The exit callback may run after the menu event has been answered, so this polls for up to 500
  // * 10 ms = 5 s and stops at the first request.
  for (int i = 0; i < 500 && exitRequests_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exitRequests_, 1);
}

TEST_F(WithSessionBus, AboutShowsItsTextsAndOpensOnlyAllowedLinks) {
  LogCapture log;
  FakeDesktop desktop(bus_->address());
  const std::string item = startItem(desktop);
  ASSERT_FALSE(item.empty());
  const TrayConfig config = testConfig();
  // The start-up notification must arrive first, so that the About one is at index 1.
  ASSERT_TRUE(desktop.waitForNotifications(1, 5s));
  ASSERT_TRUE(client_->menuEvent(item, 1006, "clicked"));
  ASSERT_TRUE(desktop.waitForNotifications(2, 5s));
  const auto about = desktop.notifications()[1];
  const TrayAbout texts = buildTrayAbout(config);
  EXPECT_EQ(about.summary, texts.title);
  EXPECT_EQ(about.body, formatTrayAboutPlain(texts));
  // Notification actions are a flat list of key and label in turn, so three links make six
  // entries, with the link targets as keys at 0, 2 and 4.
  ASSERT_EQ(about.actions.size(), 6u);  // three links, each once
  EXPECT_EQ(about.actions[0], config.sponsorURL);
  EXPECT_EQ(about.actions[2], config.projectURL);
  EXPECT_EQ(about.actions[4], config.privacyURL);

  // An action on someone else's notification, a near miss and the body click open nothing.
  desktop.invokeAction(about.id + 100, config.projectURL);
  desktop.invokeAction(about.id, config.projectURL + "/");
  desktop.invokeAction(about.id, "default");
  EXPECT_TRUE(log.waitFor("WARN blocked unexpected About hyperlink destination=" + config.projectURL + "/", 5s));
  // An allowed link comes last: it shows that actions do reach the tray, and the file then holds
  // that link alone.
  desktop.invokeAction(about.id, config.privacyURL);
  EXPECT_EQ(opened(), config.privacyURL + "\n");
}

TEST_F(WithSessionBus, ARestartedWatcherGetsTheItemAgainWithoutASecondNotification) {
  FakeDesktop desktop(bus_->address());
  const std::string item = startItem(desktop);
  ASSERT_FALSE(item.empty());
  ASSERT_TRUE(desktop.waitForNotifications(1, 5s));
  desktop.restartWatcher();
  ASSERT_TRUE(desktop.waitForRegistrations(2, 5s));
  EXPECT_EQ(desktop.registrations()[1].service, item);
  // A click after the restart still works, and by then a second notification would have been sent.
  ASSERT_TRUE(client_->menuEvent(item, 1001, "clicked"));
  EXPECT_EQ(opened(), testConfig().webURL + "\n");
  EXPECT_EQ(desktop.notifications().size(), 1u);
}

// Links open through the desktop portal when there is one, else through an opener in a session of
// its own, away from the Bridge's terminal and log.
TEST_F(WithSessionBus, LinksOpenThroughThePortalElseInASessionOfTheirOwn) {
  FakeDesktop desktop(bus_->address());
  const std::string item = startItem(desktop);
  ASSERT_FALSE(item.empty());
  const TrayConfig config = testConfig();

  desktop.offerPortal();
  ASSERT_TRUE(client_->menuEvent(item, 1003, "clicked"));
  ASSERT_TRUE(desktop.waitForPortalCalls(1, 5s));
  EXPECT_EQ(desktop.portalCalls()[0], " " + config.launcherURL);

  desktop.withdrawPortal();
  ASSERT_TRUE(client_->menuEvent(item, 1001, "clicked"));
  EXPECT_EQ(opened(), config.webURL + "\n") << "the portal's link went nowhere else";
  const auto identity = testing::readOpenerIdentity(stubs_.path());
  EXPECT_GT(identity.pid, 0);
  EXPECT_EQ(identity.session, identity.pid) << "the opener leads a session of its own";
  EXPECT_EQ(identity.group, identity.pid);
  // The tray runs inside the test process, so getsid(0) is the session that the opener would have
  // inherited.
  EXPECT_NE(identity.session, static_cast<long>(getsid(0)));
  EXPECT_EQ(identity.output, "/dev/null");
  EXPECT_EQ(desktop.portalCalls().size(), 1u);
}

TEST_F(WithSessionBus, CloseTakesTheItemOffTheBus) {
  FakeDesktop desktop(bus_->address());
  const std::string item = startItem(desktop);
  ASSERT_FALSE(item.empty());
  EXPECT_TRUE(client_->hasOwner(item));
  tray_->close();
  // No waiting here: the item's name must be free by the time close returns.
  EXPECT_FALSE(client_->hasOwner(item));
  // The connection itself goes as soon as the bus notices it closed.
  const std::string connection = desktop.registrations().front().sender;
  for (int i = 0; i < 500 && client_->hasOwner(connection); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(client_->hasOwner(connection));
  // Closing again must do no harm.
  tray_->close();
}

// The opener's exit code must reach the log, and the destination must arrive unchanged. It holds a
// space, a semicolon, a quote and a command substitution, which a shell would split or run.
TEST(UrlOpener, ReportsAFailingOpenerAndPassesTheDestinationAsOneArgument) {
  LogCapture log;
  TempDir stubs;
  testing::writeOpenerStub(stubs.path(), 3);
  const std::string destination = "https://tavrin.test/a b;touch x'$(id)";
  freedesktop::UrlOpener(stubs.path() + "/xdg-open").open(destination);
  EXPECT_EQ(testing::waitForFile(stubs.path() + "/opened", 5s), destination + "\n");
  EXPECT_TRUE(log.waitFor("WARN failed to open fixed tray destination destination=\"" + destination.substr(0, 23), 5s));
  EXPECT_TRUE(log.waitFor("code=\"exit 3\"", 5s));
  EXPECT_FALSE(std::filesystem::exists(stubs.path() + "/x"));
}

// Where the user's systemd runs, the opener runs in a scope of its own, through a fixed argument list.
TEST(UrlOpener, RunsInAScopeOfItsOwnWhereTheUsersSystemdRuns) {
  TempDir stubs;
  testing::writeOpenerStub(stubs.path());
  std::filesystem::create_directories(stubs.path() + "/run/systemd");
  // An ordinary file at this path is enough for the opener to choose the scope runner; removing it
  // further down switches back to the direct way.
  std::ofstream(stubs.path() + "/run/systemd/private").put('\n');
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", stubs.path() + "/run");
  const std::string runner = stubs.path() + "/systemd-run";
  // The fake runner writes its arguments one per line to "scoped", drops the first five (the
  // options up to and including "--") and becomes the command that is left: the opener stub with
  // the destination.
  std::ofstream(runner) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + stubs.path() + "/scoped'\nshift 5\nexec \"$@\"\n";
  std::filesystem::permissions(runner, std::filesystem::perms::owner_all);

  const std::string destination = "https://tavrin.test/a b";
  freedesktop::UrlOpener(stubs.path() + "/xdg-open", runner).open(destination);
  EXPECT_EQ(testing::waitForFile(stubs.path() + "/opened", 5s), destination + "\n");
  EXPECT_EQ(testing::waitForFile(stubs.path() + "/scoped", 5s),
            "--user\n--scope\n--quiet\n--collect\n--\n" + stubs.path() + "/xdg-open\n" + destination + "\n");
  EXPECT_EQ(testing::readOpenerIdentity(stubs.path()).output, "/dev/null");

  // Without that systemd, the opener runs directly.
  std::filesystem::remove(stubs.path() + "/run/systemd/private");
  std::filesystem::remove(stubs.path() + "/scoped");
  std::filesystem::remove(stubs.path() + "/opened");
  freedesktop::UrlOpener(stubs.path() + "/xdg-open", runner).open(destination);
  EXPECT_EQ(testing::waitForFile(stubs.path() + "/opened", 5s), destination + "\n");
  // Checked only after the opener has run. The runner writes its file before it starts the opener,
  // so had it been used, the file would be there by now.
  EXPECT_FALSE(std::filesystem::exists(stubs.path() + "/scoped"));
}

TEST(UrlOpener, ReportsAMissingOpener) {
  LogCapture log;
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", std::nullopt);  // no scope runner between the Bridge and the opener
  freedesktop::UrlOpener("/nonexistent/xdg-open").open("https://tavrin.test/");
  EXPECT_TRUE(log.waitFor("WARN failed to open fixed tray destination destination=https://tavrin.test/ "
                          "code=\"spawn: No such file or directory\"", 5s));
}

}  // namespace
}  // namespace tavrin::tray
