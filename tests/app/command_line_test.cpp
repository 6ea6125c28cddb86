/*
 * Checks which outcome parseCommandLine gives for an argument list, settings, a help request or a
 * usage error, and that the usage text names the defaults.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

const std::string origin = "https://tavrin.app";

TEST(CommandLine, FlagForms) {
  // One or two dashes work alike, and a value may follow "=" or be the next argument. A flag not
  // given keeps its default, but "-listen=" sets an empty text and does not fall back to "auto".
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    std::string allowedOrigin;
  } cases[] = {
      {{}, "auto", origin},
      {{"-listen=127.0.0.1:9000"}, "127.0.0.1:9000", origin},
      {{"-listen", "127.0.0.1:9000"}, "127.0.0.1:9000", origin},
      {{"--listen", "[::1]:9000", "--allowed-origin=http://localhost:5173"}, "[::1]:9000", "http://localhost:5173"},
      {{"-allowed-origin", "https://x.example", "-listen="}, "", "https://x.example"},
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.args, origin);
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed));
    EXPECT_EQ(std::get<Settings>(parsed).listen, c.listen);
    EXPECT_EQ(std::get<Settings>(parsed).allowedOrigin, c.allowedOrigin);
  }
}

TEST(CommandLine, HelpAndErrors) {
  for (auto args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-listen=x", "-h"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parseCommandLine(args, origin)));
  }
  // In order: a flag without its value, an unknown flag, a stray argument, a lone dash and three
  // dashes.
  for (auto args : {std::vector<std::string>{"-listen"}, {"-port=1"}, {"stray"}, {"-"}, {"---listen=x"}}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseCommandLine(args, origin))) << args[0];
  }
  auto usage = usageText("tavrin-bridge", origin);
  EXPECT_NE(usage.find("loopback listener address (default \"auto\")"), std::string::npos);
  EXPECT_NE(usage.find("exact browser Origin (default \"https://tavrin.app\")"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::app
