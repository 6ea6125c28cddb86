// Strict member readers for the terrain documents (internal to this library). An absent or null
// member leaves the target untouched; a member of another JSON type is an error, so the whole
// document counts as unparsable.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "core/error.h"

namespace tavrin::terrain::json {

inline core::Error wrongType(std::string_view name) {
  return core::Error("JSON member \"" + std::string(name) + "\" has the wrong type", core::ErrorKind::invalid);
}

// Parses one complete JSON document. Its nodes come from one arena that lives as long as the
// document: these documents are read, converted and dropped, and a 4 MiB manifest otherwise
// costs tens of thousands of separate allocations.
inline core::Result<boost::json::value> parseDocument(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value =
      boost::json::parse(text, ec, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (ec) return core::fail("JSON: " + ec.message(), core::ErrorKind::invalid);
  return value;
}

inline const boost::json::value* member(const boost::json::object& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Integers only: a fraction or exponent makes the value a double, which is refused.
inline core::Status readInteger(const boost::json::object& object, std::string_view name, std::int64_t& out) {
  const auto* value = member(object, name);
  if (!value) return core::ok();
  if (value->is_int64()) {
    out = value->get_int64();
    return core::ok();
  }
  if (value->is_uint64() && value->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value->get_uint64());
    return core::ok();
  }
  return std::unexpected(wrongType(name));
}

inline core::Status readString(const boost::json::object& object, std::string_view name, std::string& out) {
  const auto* value = member(object, name);
  if (!value) return core::ok();
  if (!value->is_string()) return std::unexpected(wrongType(name));
  out.assign(value->get_string().data(), value->get_string().size());
  return core::ok();
}

// Null for an absent or null member.
inline core::Result<const boost::json::array*> readArray(const boost::json::object& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value) return nullptr;
  if (!value->is_array()) return std::unexpected(wrongType(name));
  return &value->get_array();
}

inline core::Result<const boost::json::object*> readObject(const boost::json::object& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value) return nullptr;
  if (!value->is_object()) return std::unexpected(wrongType(name));
  return &value->get_object();
}

// A document or array element that must be an object (null reads as an empty object).
inline core::Result<const boost::json::object*> asObject(const boost::json::value& value, std::string_view what) {
  static const boost::json::object empty;
  if (value.is_null()) return &empty;
  if (!value.is_object()) return std::unexpected(wrongType(what));
  return &value.get_object();
}

}  // namespace tavrin::terrain::json
