/*
 * Turns the argument list into settings, a help request or a usage error, and leaves printing and
 * exiting to the caller. Arguments are read left to right, and the first error or help flag ends
 * the reading.
 */
#include "app/command_line.h"

namespace tavrin::app {

namespace {

// Splits "-name=value", "--name value" into name and optional inline value.
struct FlagToken {
  std::string name;
  std::string value;
  // Tells "-listen=", an explicit empty value, from "-listen", which takes the next argument.
  bool hasValue = false;
};

// Expects a leading dash. Only the first equals sign splits: "--listen=a=b" gives the name
// "listen" and the value "a=b".
FlagToken readFlag(const std::string& arg) {
  std::string body = arg.substr(arg.starts_with("--") ? 2 : 1);
  FlagToken token;
  auto equals = body.find('=');
  token.name = body.substr(0, equals);
  if (equals != std::string::npos) {
    token.value = body.substr(equals + 1);
    token.hasValue = true;
  }
  return token;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultOrigin) {
  Settings settings;
  settings.allowedOrigin = defaultOrigin;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The length test comes first, so that an empty argument is never indexed.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--" || arg.starts_with("---")) {
      return UsageError{"unexpected argument: " + arg};
    }
    FlagToken flag = readFlag(arg);
    if (flag.name == "h" || flag.name == "help") return HelpRequested{};
    // Writing through the pointer means that a repeated flag keeps its last value.
    std::string* target = flag.name == "listen"           ? &settings.listen
                          : flag.name == "allowed-origin" ? &settings.allowedOrigin
                                                          : nullptr;
    if (!target) return UsageError{"flag provided but not defined: -" + flag.name};
    if (!flag.hasValue) {
      if (i + 1 >= args.size()) return UsageError{"flag needs an argument: -" + flag.name};
      // The next argument is taken whatever it looks like: "-listen -h" sets the listener to "-h"
      // and shows no help.
      flag.value = args[++i];
    }
    *target = flag.value;
  }
  return settings;
}

std::string usageText(const std::string& program, const std::string& defaultOrigin) {
  return "Usage of " + program +
         ":\n"
         "  -allowed-origin string\n"
         "    \texact browser Origin (default \"" +
         defaultOrigin +
         "\")\n"
         "  -listen string\n"
         "    \tloopback listener address (default \"auto\")\n";
}

}  // namespace tavrin::app
