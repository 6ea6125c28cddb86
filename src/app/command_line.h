// The command line: -listen and -allowed-origin in the single-dash flag style
// (-listen=ADDR, -listen ADDR, --listen ADDR), -h / -help for the usage text.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace tavrin::app {

struct Settings {
  std::string listen = "auto";
  std::string allowedOrigin;
};

struct HelpRequested {};
struct UsageError {
  std::string message;
};

using ParsedCommandLine = std::variant<Settings, HelpRequested, UsageError>;

// `defaultOrigin` is the web app's origin fixed at build time.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultOrigin);

std::string usageText(const std::string& program, const std::string& defaultOrigin);

}  // namespace tavrin::app
