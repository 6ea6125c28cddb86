/*
 * Builds the tray's menu, texts and links from a TrayConfig and carries out the chosen action. A
 * choice takes two steps: trayAction turns the menu id into an action number, and
 * performTrayAction turns that number into an opened URL, the About dialog or an exit request. The
 * ids in the menu, the id range and the switch therefore have to change together. Nothing is kept
 * between calls, and the desktop is reached only through the callbacks.
 */
#include "tray/tray_model.h"

#include <string_view>

namespace tavrin::tray {
namespace {

constexpr unsigned kFirstMenuId = 1001;
constexpr unsigned kLastMenuId = 1007;

// withoutMarkup matches this exact spelling of the tag, so a change of form here has to be made
// there too.
std::string link(const std::string& target, std::string_view label) {
  return "<A HREF=\"" + target + "\">" + std::string(label) + "</A>";
}

std::string provenanceLabel(const std::string& provenance) {
  // The match is exact; any other value, including an empty one, shows the label for a local
  // build.
  return provenance == "github-actions-sigstore" ? "GitHub Actions · Sigstore" : "本地未证明构建";
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Markup to plain text: tags go, and a link's opening tag leaves "target：label".
std::string withoutMarkup(std::string text) {
  for (std::string_view tag : {"<b>", "</b>", "</A>", "</a>", "<A HREF=\"", "<a href=\""}) replaceAll(text, tag, "");
  // What is left of an opening tag is its closing quote and bracket. A link to "T" labelled "L" is
  // T">L</A> without its start, then T">L, and here becomes T：L.
  replaceAll(text, "\">", "：");
  return text;
}

}  // namespace

std::vector<MenuItem> trayMenuItems(const TrayConfig& config) {
  return {
      {0, menuFlagGrayedDisabled, "Tavrin Bridge v" + config.bridgeVersion + " · 只读 8111"},
      {0, menuFlagSeparator, ""},
      {menuIdOpenWeb, menuFlagString, "打开 Web 控制台"},
      {1002, menuFlagString, "连接手机…"},
      {1003, menuFlagString, "打开 Launcher"},
      {0, menuFlagSeparator, ""},
      {1004, menuFlagString, "给作者点个 Star"},
      {1005, menuFlagString, "支持作者（微信赞赏）…"},
      {1006, menuFlagString, "关于 Tavrin…"},
      {0, menuFlagSeparator, ""},
      {menuIdExit, menuFlagString, "退出 Bridge"},
  };
}

int trayAction(unsigned menuId) {
  if (menuId < kFirstMenuId || menuId > kLastMenuId) return 0;
  // Id 1004 gives action 4. The range check above also turns the id 0 of the header line and
  // separators into action 0, which does nothing.
  return static_cast<int>(menuId - 1000);
}

TrayAbout buildTrayAbout(const TrayConfig& config) {
  TrayAbout about;
  about.title = "关于 Tavrin · 支持作者";
  about.mainInstruction = "Tavrin Bridge " + config.bridgeVersion;
  about.content =
      "Tavrin 是一款持续维护的 War Thunder 模拟模式飞行工具，导航、飞行与武器解算都在你的浏览器中完成。\n\n"
      "支持作者\n如需额外支持，也可以打开 " + link(config.sponsorURL, "微信赞赏码") + "。\n\n"
      "项目与隐私\n" + link(config.projectURL, "给项目点个 Star / 查看源码") + "　·　" +
      link(config.privacyURL, "隐私政策") + "\n\n"
      "按 Ctrl+C 可复制本窗口全部内容。";
  // The protocol versions in this text are literals, unlike the Bridge and app versions taken from
  // the configuration, so a protocol change needs an edit here.
  about.expandedInformation =
      "运行边界\n"
      "• Bridge 仅连接本机 War Thunder ExtUI（8111 / 9222 / 10333），并管理签名地形缓存。\n"
      "• 飞行状态、导航与武器解算在用户浏览器本地执行。\n"
      "• 不读取游戏进程、内存、模块或输入。\n\n"
      "版本与构建\n"
      "Bridge：" + config.bridgeVersion + "\n"
      "App Web：" + config.appWebVersion + "\n"
      "Bridge 协议：v1\n"
      "缓存协议：v4\n"
      "手机配对协议：v7\n"
      "构建来源：" + provenanceLabel(config.buildProvenance);
  about.collapsedControlText = "查看版本与运行边界";
  about.expandedControlText = "收起版本与运行边界";
  about.footer = link(config.projectURL, "Tavrin 项目主页") +
                 "\nWar Thunder 商标归其开发商所有；Tavrin 是独立项目，与游戏开发商无关。";
  return about;
}

// Leaves out the title and both expander labels, and always includes the expanded details, since
// plain text has nothing to expand.
std::string formatTrayAboutPlain(const TrayAbout& about) {
  return about.mainInstruction + "\n\n" + withoutMarkup(about.content) + "\n\n" +
         withoutMarkup(about.expandedInformation) + "\n\n" + withoutMarkup(about.footer);
}

// These are the links buildTrayAbout puts into its texts; a new link there is refused until it is
// added here.
bool isAllowedTrayHyperlink(const TrayConfig& config, const std::string& target) {
  return target == config.sponsorURL || target == config.projectURL || target == config.privacyURL;
}

void performTrayAction(int action, const OpenURLFunc& openURL, const ShowAboutFunc& showAbout,
                       const TrayConfig& config) {
  // Calling an empty std::function throws, so a missing callback makes the action do nothing
  // instead.
  auto open = [&](const std::string& destination) {
    if (openURL) openURL(destination);
  };
  switch (action) {
    case 1: open(config.webURL); break;
    case 2: open(config.mobilePairingURL); break;
    case 3: open(config.launcherURL); break;
    case 4: open(config.projectURL); break;
    case 5: open(config.sponsorURL); break;
    case 6:
      if (showAbout) showAbout(buildTrayAbout(config));
      break;
    case 7:
      if (config.requestExit) config.requestExit();
      break;
    default: break;
  }
}

std::string trayTooltip(const TrayConfig& config) {
  return "Tavrin Bridge v" + config.bridgeVersion + " · 只读 ExtUI";
}

std::string trayBalloonTitle() { return "Tavrin Bridge 正在运行"; }

std::string trayBalloonText() {
  return "仅连接本机 War Thunder ExtUI（8111 / 9222 / 10333）。右键图标可打开 Web、查看关于与支持作者或退出。";
}

}  // namespace tavrin::tray
