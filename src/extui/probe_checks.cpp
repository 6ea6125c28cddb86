#include "extui/probe_checks.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cmath>
#include <set>
#include <string>

namespace tavrin::extui {

namespace json = boost::json;

namespace {

// RFC 2045 token characters.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trimLeft(text);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view consumeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

bool consumeQuoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// "; name=value" pairs after the media type; names unique ignoring case, a trailing ";" allowed.
bool validParameters(std::string_view rest) {
  std::set<std::string> names;
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty() || trim(rest) == ";") return true;
    if (rest.front() != ';') return false;
    rest = trimLeft(rest.substr(1));
    auto name = consumeToken(rest);
    if (name.empty()) return false;
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest = trimLeft(rest.substr(1));
    if (consumeToken(rest).empty() && !consumeQuoted(rest)) return false;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!names.insert(lower).second) return false;
  }
}

std::string lowerCase(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const json::value* member(const json::object& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &found->value();
}

// A finite JSON number; `null` reads as 0 where `nullIsZero`.
bool finiteNumber(const json::value& value, bool nullIsZero) {
  if (value.is_null()) return nullIsZero;
  if (value.is_int64() || value.is_uint64()) return true;
  return value.is_double() && std::isfinite(value.get_double());
}

bool finitePair(const json::value* value) {
  if (!value || !value->is_array()) return false;
  const auto& array = value->get_array();
  return array.size() == 2 && finiteNumber(array[0], false) && finiteNumber(array[1], false);
}

bool validMapInfo(const json::object& info) {
  for (auto name : {"map_min", "map_max", "grid_steps"}) {
    if (!finitePair(member(info, name))) return false;
  }
  const json::value* hudType = member(info, "hud_type");
  return hudType && finiteNumber(*hudType, true);
}

bool validArmy(const json::object& indicators) {
  const json::value* army = member(indicators, "army");
  // null reads as "", which is empty as well.
  if (!army || !army->is_string()) return false;
  return !trim(std::string_view(army->get_string())).empty();
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

}  // namespace

bool contentTypeIs(std::string_view value, std::string_view mediaType) {
  auto semicolon = value.find(';');
  auto type = trim(value.substr(0, semicolon));
  auto slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  auto major = type.substr(0, slash);
  auto minor = type.substr(slash + 1);
  if (consumeToken(major).empty() || !major.empty() || consumeToken(minor).empty() || !minor.empty()) return false;
  if (semicolon != std::string_view::npos && !validParameters(value.substr(semicolon))) return false;
  return lowerCase(type) == mediaType;
}

core::Status checkProbeJSON(std::string_view path, std::string_view contentType, std::string_view body) {
  if (!contentTypeIs(contentType, "application/json")) {
    return core::fail(std::string(path) + " did not return ExtUI JSON");
  }
  if (body.size() > static_cast<std::size_t>(probeJSONLimit)) {
    return core::fail(std::string(path) + " response exceeded the probe limit");
  }
  boost::system::error_code error;
  json::value document = json::parse(body, error);
  if (error || !document.is_object()) return core::fail(std::string(path) + " response is invalid JSON");
  const auto& object = document.get_object();

  const json::value* valid = member(object, "valid");
  if (!valid || !(valid->is_bool() || valid->is_null())) {
    return core::fail(std::string(path) + " response lacks a boolean valid field");
  }
  if (valid->is_null() || !valid->get_bool()) return core::ok();
  if (path == "/map_info.json" && !validMapInfo(object)) {
    return core::fail("map_info.json lacks the ExtUI map descriptor");
  }
  if (path == "/indicators" && !validArmy(object)) return core::fail("indicators lacks the ExtUI army field");
  return core::ok();
}

core::Status checkProbeFont(std::string_view body) {
  if (body.size() > static_cast<std::size_t>(probeFontLimit) || !validSFNT(body)) {
    return core::fail("icons.ttf is not a bounded sfnt font");
  }
  return core::ok();
}

bool validSFNT(std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  if (size < 12) return false;
  auto version = bytes.substr(0, 4);
  if (version != "OTTO" && version != "true" && version != "typ1" && version != std::string_view("\0\1\0\0", 4)) {
    return false;
  }
  const std::uint64_t numTables = bigEndian(bytes, 4, 2);
  const std::uint64_t directoryEnd = 12 + 16 * numTables;
  if (numTables < 1 || directoryEnd > size) return false;
  for (std::uint64_t record = 12; record < directoryEnd; record += 16) {
    const std::uint64_t offset = bigEndian(bytes, record + 8, 4);
    const std::uint64_t length = bigEndian(bytes, record + 12, 4);
    // 64-bit sums of 32-bit values cannot overflow.
    if (length < 1 || offset < directoryEnd || offset + length > size) return false;
  }
  return true;
}

}  // namespace tavrin::extui
