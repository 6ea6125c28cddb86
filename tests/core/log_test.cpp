/*
 * Checks how a log record is laid out and that Logger puts a local timestamp in front of it before
 * handing the line to its sink.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavrin::core {
namespace {

TEST(Log, RecordFormat) {
  EXPECT_EQ(formatLogRecord(LogLevel::info, "Tavrin Bridge ready", {{"address", "127.0.0.1:8878"}}),
            "INFO Tavrin Bridge ready address=127.0.0.1:8878");
  EXPECT_EQ(formatLogRecord(LogLevel::warn, "local data store unavailable", {{"error", "open x: no such file"}}),
            "WARN local data store unavailable error=\"open x: no such file\"");
  // Empty values and values with a space, an equals sign or a quote are quoted; plain ones such as
  // k=v stay bare.
  EXPECT_EQ(formatLogRecord(LogLevel::error, "m", {{"a", ""}, {"b", "x=y"}, {"c", "say \"hi\"\n"}}),
            R"(ERROR m a="" b="x=y" c="say \"hi\"\n")");
}

TEST(Log, LineCarriesLocalTimestamp) {
  std::string captured;
  auto previous = Logger::process().setSink([&](std::string_view line) { captured = line; });
  Logger::process().info("hello", {{"k", "v"}});
  // The sink refers to the local string, so it must be replaced before this test returns.
  Logger::process().setSink(previous);
  EXPECT_TRUE(std::regex_match(captured, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO hello k=v)"))) << captured;
}

}  // namespace
}  // namespace tavrin::core
