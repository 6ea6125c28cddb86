/*
 * Checks what the tray says and does apart from any desktop: the menu table, the mapping from menu
 * id to action, the effects of an action, and the About texts with their links. A click takes the
 * path that the tests follow in parts: trayAction turns the id into a small number, and
 * performTrayAction uses it to call the opener, the About callback or the config's exit request.
 * The callbacks here only record, so no window or browser is needed.
 */
#include "tray/tray_model.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/stop_requests.h"

namespace tavrin::tray {
namespace {

// The addresses all differ, so an action or link that takes the wrong field of the config shows up
// as a wrong address.
TrayConfig testConfig() {
  TrayConfig config;
  config.launcherURL = "https://site.test/launcher/";
  config.webURL = "https://site.test/app/Enhanced/";
  config.mobilePairingURL = "http://127.0.0.1:8890/mobile-pairing";
  config.projectURL = "https://code.test/tavrin";
  config.sponsorURL = "https://site.test/downloads/sponsor_wechat.png";
  config.privacyURL = "https://code.test/tavrin/blob/main/docs/PRIVACY.md";
  config.bridgeVersion = "1.9.1";
  config.appWebVersion = "1.16.1";
  config.buildProvenance = "github-actions-sigstore";
  return config;
}

TEST(TrayMenu, ItemsFromTopToBottom) {
  struct Row {
    unsigned id;
    unsigned flags;
    const char* text;
  };
  const Row expected[] = {
      {0, 3, "Tavrin Bridge v1.9.1 · 只读 8111"},
      {0, 0x800, ""},
      {1001, 0, "打开 Web 控制台"},
      {1002, 0, "连接手机…"},
      {1003, 0, "打开 Launcher"},
      {0, 0x800, ""},
      {1004, 0, "给作者点个 Star"},
      {1005, 0, "支持作者（微信赞赏）…"},
      {1006, 0, "关于 Tavrin…"},
      {0, 0x800, ""},
      {1007, 0, "退出 Bridge"},
  };
  const std::vector<MenuItem> items = trayMenuItems(testConfig());
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].id, expected[i].id);
    EXPECT_EQ(items[i].flags, expected[i].flags);
    EXPECT_EQ(items[i].text, expected[i].text);
  }
  // The numbers are pinned as well as the names, because other tests send them as plain literals.
  EXPECT_EQ(menuIdOpenWeb, 1001u);
  EXPECT_EQ(menuIdExit, 1007u);
}

TEST(TrayMenu, HeaderShowsTheConfiguredVersion) {
  TrayConfig config = testConfig();
  config.bridgeVersion = "2.0.0-rc1";
  EXPECT_EQ(trayMenuItems(config).front().text, "Tavrin Bridge v2.0.0-rc1 · 只读 8111");
}

TEST(TrayMenu, ActionNumbers) {
  // 1000 and 1008 lie just outside the range, and the largest unsigned value must not wrap into
  // it. 7 is an action number and not a menu id, so it gives 0.
  const std::pair<unsigned, int> cases[] = {{0, 0},    {1000, 0}, {1001, 1}, {1002, 2}, {1003, 3},     {1004, 4},
                                            {1005, 5}, {1006, 6}, {1007, 7}, {1008, 0}, {0xFFFFFFFF, 0}, {7, 0}};
  for (const auto& [id, action] : cases) EXPECT_EQ(trayAction(id), action) << id;
}

// What one action did.
struct Effects {
  std::vector<std::string> opened;
  std::vector<TrayAbout> abouts;
  int exits = 0;
};

// Runs one action with callbacks that record into a local. They hold a reference to it, so they
// are valid only during the performTrayAction call. The config is taken by value, so replacing its
// exit callback leaves the caller's untouched. Without `withAbout`, the About callback is an empty
// function.
Effects perform(int action, TrayConfig config, bool withAbout = true) {
  Effects effects;
  config.requestExit = [&effects] { ++effects.exits; };
  const OpenURLFunc open = [&effects](const std::string& d) { effects.opened.push_back(d); };
  ShowAboutFunc about;
  if (withAbout) about = [&effects](const TrayAbout& a) { effects.abouts.push_back(a); };
  performTrayAction(action, open, about, config);
  return effects;
}

TEST(TrayActions, EachMenuItemOpensItsFixedDestination) {
  const TrayConfig config = testConfig();
  const std::pair<unsigned, std::string> cases[] = {
      {1001, config.webURL},     {1002, config.mobilePairingURL}, {1003, config.launcherURL},
      {1004, config.projectURL}, {1005, config.sponsorURL},
  };
  for (const auto& [id, destination] : cases) {
    const Effects effects = perform(trayAction(id), config);
    EXPECT_EQ(effects.opened, std::vector<std::string>{destination}) << id;
    EXPECT_TRUE(effects.abouts.empty());
    EXPECT_EQ(effects.exits, 0);
  }
}

TEST(TrayActions, AboutShowsTheBuiltTexts) {
  const Effects effects = perform(6, testConfig());
  ASSERT_EQ(effects.abouts.size(), 1u);
  EXPECT_EQ(effects.abouts[0].mainInstruction, "Tavrin Bridge 1.9.1");
  EXPECT_EQ(effects.abouts[0].footer, buildTrayAbout(testConfig()).footer);
  EXPECT_TRUE(effects.opened.empty());
  EXPECT_EQ(effects.exits, 0);
}

TEST(TrayActions, NumbersOutsideTheTableAndMissingCallbacksDoNothing) {
  // 8 is one past the last action, and 1001 is a menu id passed without trayAction. The last value
  // is the smallest int, written as a subtraction because 2147483648 itself does not fit an int.
  for (int action : {0, -1, 8, 1001, -2147483647 - 1}) {
    const Effects effects = perform(action, testConfig());
    EXPECT_TRUE(effects.opened.empty()) << action;
    EXPECT_TRUE(effects.abouts.empty()) << action;
    EXPECT_EQ(effects.exits, 0) << action;
  }
  const Effects withoutAbout = perform(6, testConfig(), false);
  EXPECT_TRUE(withoutAbout.opened.empty());

  TrayConfig noExit = testConfig();
  // Calling an empty std::function throws, so the exit action has to check for one first. The
  // opener fails the test if Exit should open something.
  performTrayAction(7, [](const std::string&) { FAIL(); }, {}, noExit);  // must not throw
  performTrayAction(1, {}, {}, noExit);                                  // no opener: nothing
}

// Several clicks on Exit before the program reacts must count as one request, or a later wait for
// a stop would return at once with the old one.
TEST(TrayActions, RepeatedExitGivesOneStop) {
  app::StopRequests stops;
  TrayConfig config = testConfig();
  config.requestExit = [&stops] { stops.requestExit(); };
  for (int i = 0; i < 3; ++i) performTrayAction(trayAction(menuIdExit), {}, {}, config);
  // A stop asked for by Exit reads as 0; one caused by a signal reads as the signal's number, as
  // the 15 below shows.
  EXPECT_EQ(stops.waitForFirst(), 0);
  // No second Exit is left pending: the next stop is the signal sent later.
  std::thread late([&stops] { stops.deliverSignal(15); });
  EXPECT_EQ(stops.waitForFirst(), 15);
  // The thread uses `stops` by reference, so it has to end before the test returns.
  late.join();
}

TEST(TrayAbout, SevenTexts) {
  const TrayAbout about = buildTrayAbout(testConfig());
  EXPECT_EQ(about.title, "关于 Tavrin · 支持作者");
  EXPECT_EQ(about.mainInstruction, "Tavrin Bridge 1.9.1");
  EXPECT_EQ(about.collapsedControlText, "查看版本与运行边界");
  EXPECT_EQ(about.expandedControlText, "收起版本与运行边界");

  const std::string content = about.content;
  const std::string support =
      "\n\n支持作者\n如需额外支持，也可以打开 <A HREF=\"https://site.test/downloads/sponsor_wechat.png\">微信赞赏码</A>。\n\n";
  const std::string project =
      "\n\n项目与隐私\n<A HREF=\"https://code.test/tavrin\">给项目点个 Star / 查看源码</A>　·　"
      "<A HREF=\"https://code.test/tavrin/blob/main/docs/PRIVACY.md\">隐私政策</A>\n\n";
  EXPECT_NE(content.find(support), std::string::npos) << content;
  EXPECT_NE(content.find(project), std::string::npos) << content;
  EXPECT_TRUE(content.ends_with("\n\n按 Ctrl+C 可复制本窗口全部内容。")) << content;
  // Order matters as well as presence: the support section stands above the project section.
  EXPECT_LT(content.find(support), content.find(project));

  EXPECT_EQ(about.expandedInformation,
            "运行边界\n"
            "• Bridge 仅连接本机 War Thunder ExtUI（8111 / 9222 / 10333），并管理签名地形缓存。\n"
            "• 飞行状态、导航与武器解算在用户浏览器本地执行。\n"
            "• 不读取游戏进程、内存、模块或输入。\n"
            "\n"
            "版本与构建\n"
            "Bridge：1.9.1\n"
            "App Web：1.16.1\n"
            "Bridge 协议：v1\n"
            "缓存协议：v4\n"
            "手机配对协议：v7\n"
            "构建来源：GitHub Actions · Sigstore");
  EXPECT_TRUE(about.footer.starts_with("<A HREF=\"https://code.test/tavrin\">Tavrin 项目主页</A>\n")) << about.footer;
  // Looks for a second line break after the first. The check above has already shown that there is
  // a first one.
  EXPECT_EQ(about.footer.find('\n', about.footer.find('\n') + 1), std::string::npos) << "two lines";
}

// The value must match exactly to be shown as a proven build: other capitals, a trailing space or
// an empty value all fall back to the text for a local build.
TEST(TrayAbout, ProvenanceLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"github-actions-sigstore", "GitHub Actions · Sigstore"},
      {"GitHub-Actions-Sigstore", "本地未证明构建"},
      {"github-actions-sigstore ", "本地未证明构建"},
      {"local", "本地未证明构建"},
      {"", "本地未证明构建"},
  };
  for (const auto& [provenance, shown] : cases) {
    TrayConfig config = testConfig();
    config.buildProvenance = provenance;
    EXPECT_TRUE(buildTrayAbout(config).expandedInformation.ends_with("\n构建来源：" + shown)) << provenance;
  }
}

TEST(TrayAboutPlain, LinksReadAsTargetColonLabel) {
  const std::string plain = formatTrayAboutPlain(buildTrayAbout(testConfig()));
  EXPECT_TRUE(plain.starts_with("Tavrin Bridge 1.9.1\n\n")) << plain;
  EXPECT_NE(plain.find("也可以打开 https://site.test/downloads/sponsor_wechat.png：微信赞赏码。"), std::string::npos);
  EXPECT_NE(plain.find("https://code.test/tavrin：给项目点个 Star / 查看源码　·　"
                       "https://code.test/tavrin/blob/main/docs/PRIVACY.md：隐私政策"),
            std::string::npos);
  EXPECT_NE(plain.find("\n\nhttps://code.test/tavrin：Tavrin 项目主页\n"), std::string::npos);
  EXPECT_EQ(plain.find("关于 Tavrin · 支持作者"), std::string::npos) << "the title is the caption";
  for (const char* markup : {"<A", "</A>", "HREF", "\">"}) EXPECT_EQ(plain.find(markup), std::string::npos) << markup;
}

// Uses short made-up texts to show what goes in and what stays out. The main instruction, content,
// expanded information and footer are joined with blank lines between them; the title and the two
// control texts are left out. A link such as <a href="x">y</a> becomes its target, a full-width
// colon and its label, x：y, and bold tags vanish from the converted texts.
TEST(TrayAboutPlain, JoinsFourTextsAndStripsBothMarkupCases) {
  TrayAbout about;
  about.title = "T";
  about.mainInstruction = "<b>M</b>";  // kept as it is: only texts 3, 4 and 7 are converted
  about.content = "<b>c</b> <a href=\"x\">y</a>";
  about.expandedInformation = "d <A HREF=\"u\">v</A>";
  about.collapsedControlText = "C";
  about.expandedControlText = "E";
  about.footer = "<A HREF=\"f\">g</A>";
  EXPECT_EQ(formatTrayAboutPlain(about), "<b>M</b>\n\nc x：y\n\nd u：v\n\nf：g");
}

// A target must equal one of the three addresses character for character. Other capitals, an added
// slash or fragment, a missing last letter or a leading space are refused, and so are the web and
// pairing addresses, which the menu opens but About does not link.
TEST(TrayAboutLinks, OnlyTheThreeFixedTargets) {
  const TrayConfig config = testConfig();
  const std::pair<std::string, bool> cases[] = {
      {config.sponsorURL, true},
      {config.projectURL, true},
      {config.privacyURL, true},
      {config.webURL, false},
      {config.mobilePairingURL, false},
      {"https://code.test/Tavrin", false},
      {"HTTPS://code.test/tavrin", false},
      {config.projectURL + "/", false},
      {config.privacyURL + "#x", false},
      {"https://code.test/tavri", false},
      {"", false},
      {" " + config.projectURL, false},
  };
  for (const auto& [target, allowed] : cases) EXPECT_EQ(isAllowedTrayHyperlink(config, target), allowed) << target;
  // Every link the About texts show passes.
  const TrayAbout about = buildTrayAbout(config);
  const std::string all = about.content + about.expandedInformation + about.footer;
  int links = 0;
  // Walks through the link targets in the joined texts: `start` skips the six characters of HREF="
  // and the target runs up to the next quote.
  for (std::size_t at = all.find("HREF=\""); at != std::string::npos; at = all.find("HREF=\"", at + 1), ++links) {
    const std::size_t start = at + 6;
    EXPECT_TRUE(isAllowedTrayHyperlink(config, all.substr(start, all.find('"', start) - start)));
  }
  // Four links for three targets, because the project page is linked both in the content and in
  // the footer. The count also guards against a search that finds nothing and so checks nothing.
  EXPECT_EQ(links, 4);
}

TEST(TrayTexts, TooltipAndBalloon) {
  EXPECT_EQ(trayTooltip(testConfig()), "Tavrin Bridge v1.9.1 · 只读 ExtUI");
  EXPECT_EQ(trayBalloonTitle(), "Tavrin Bridge 正在运行");
  EXPECT_EQ(trayBalloonText(),
            "仅连接本机 War Thunder ExtUI（8111 / 9222 / 10333）。右键图标可打开 Web、查看关于与支持作者或退出。");
}

// The pairing page has to follow the address the Bridge is bound to, while the other links are
// fixed, so only their endings are compared. The last step shows that the exit callback passed in
// is the one action 7 calls.
TEST(TrayConfigDefaults, PairingPageOnTheBoundAddress) {
  int exits = 0;
  const TrayConfig config = defaultTrayConfig("127.0.0.1:8893", [&exits] { ++exits; });
  EXPECT_EQ(config.mobilePairingURL, "http://127.0.0.1:8893/mobile-pairing");
  EXPECT_TRUE(config.webURL.ends_with("/app/Enhanced/"));
  EXPECT_TRUE(config.sponsorURL.ends_with("/downloads/sponsor_wechat.png"));
  performTrayAction(7, {}, {}, config);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace tavrin::tray
