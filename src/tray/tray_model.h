// What the tray shows and does, apart from any desktop backend: the menu, the actions, the About
// texts, the tooltip and balloon, and the link allow-list. Every backend draws from this one model.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace tavrin::tray {

// Item flags as the Windows menu API defines them; backends on other desktops map them.
inline constexpr unsigned menuFlagString = 0;
inline constexpr unsigned menuFlagGrayedDisabled = 3;
inline constexpr unsigned menuFlagSeparator = 0x800;

inline constexpr unsigned menuIdOpenWeb = 1001;  // the default item
inline constexpr unsigned menuIdExit = 1007;

struct MenuItem {
  unsigned id = 0;  // 0 for the header line and separators
  unsigned flags = menuFlagString;
  std::string text;  // UTF-8; empty for separators
};

// The context menu from top to bottom.
std::vector<MenuItem> trayMenuItems(const TrayConfig& config);

// The action 1..7 a menu id 1001..1007 maps to; 0 for any other id.
int trayAction(unsigned menuId);

// The seven texts of the About dialog, in order.
struct TrayAbout {
  std::string title;
  std::string mainInstruction;
  std::string content;
  std::string expandedInformation;
  std::string collapsedControlText;  // the expander's label while the details are hidden
  std::string expandedControlText;   // the expander's label while the details are shown
  std::string footer;
};

TrayAbout buildTrayAbout(const TrayConfig& config);

// The fallback text: links read as target, full-width colon, label.
std::string formatTrayAboutPlain(const TrayAbout& about);

// Only the three fixed About destinations, compared character for character.
bool isAllowedTrayHyperlink(const TrayConfig& config, const std::string& target);

using OpenURLFunc = std::function<void(const std::string& destination)>;
using ShowAboutFunc = std::function<void(const TrayAbout& about)>;

// Carries out one action; numbers outside 1..7 do nothing, 6 needs showAbout, 7 needs requestExit.
void performTrayAction(int action, const OpenURLFunc& openURL, const ShowAboutFunc& showAbout,
                       const TrayConfig& config);

std::string trayTooltip(const TrayConfig& config);
std::string trayBalloonTitle();
std::string trayBalloonText();

}  // namespace tavrin::tray
