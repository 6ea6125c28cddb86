/*
 * Picks the default route's interface name out of the route table text. The text is cut into
 * lines, fields() splits a line into columns and number() parses the four numeric ones. A line
 * that is too short or does not parse is skipped, so one bad line does not spoil the rest.
 */
#include "platform/route_table.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::platform {

namespace {

constexpr std::uint32_t kRouteUp = 0x1;  // RTF_UP

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The whole text must be one number of at most 32 bits: "0003" in base 16 gives 3, while "12x",
// "-1" or nine significant hex digits give nothing.
std::optional<std::uint32_t> number(std::string_view text, int base) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string defaultRouteInterfaceIn(std::string_view routeTable) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line names them.
  std::string best;
  std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
  bool found = false;
  bool header = true;
  while (!routeTable.empty()) {
    std::size_t newline = routeTable.find('\n');
    std::string_view line = routeTable.substr(0, newline);
    routeTable = newline == std::string_view::npos ? std::string_view{} : routeTable.substr(newline + 1);
    if (std::exchange(header, false)) continue;
    auto columns = fields(line);
    // The highest column read below is index 7, the mask.
    if (columns.size() < 8) continue;
    auto destination = number(columns[1], 16);
    auto flags = number(columns[3], 16);
    auto metric = number(columns[6], 10);
    auto mask = number(columns[7], 16);
    if (!destination || !flags || !metric || !mask) continue;
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    // `found` lets a first route with the largest possible metric still count. With metrics 600,
    // 100, 100 the second line wins.
    if (found && *metric >= bestMetric) continue;
    best = std::string(columns[0]);
    bestMetric = *metric;
    found = true;
  }
  return best;
}

}  // namespace tavrin::platform
