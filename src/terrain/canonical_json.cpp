/*
 * Turns a parsed JSON value into one fixed text by walking it recursively and appending to a
 * single string. Equal values must give equal bytes, since signatures are computed over them; any
 * change to the output here would make existing signatures fail.
 */
#include "terrain/canonical_json.h"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "core/json_writer.h"

namespace tavrin::terrain {

namespace {

core::Status append(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return core::ok();
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return core::ok();
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); return core::ok();
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); return core::ok();
    case boost::json::kind::string: core::appendJsonString(out, value.get_string()); return core::ok();
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        if (auto s = append(out, element); !s) return s;
      }
      out += ']';
      return core::ok();
    }
    // Pointers are sorted instead of the members, so the input stays untouched and no value is
    // copied. `{"b":1,"a":[true,null]}` becomes `{"a":[true,null],"b":1}`, and "Z" comes before
    // "a".
    case boost::json::kind::object: {
      // Ascending byte order of the names: string_view compares as unsigned bytes.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        core::appendJsonString(out, member->key());
        out += ':';
        if (auto s = append(out, member->value()); !s) return s;
      }
      out += '}';
      return core::ok();
    }
    // Doubles are refused at any depth, even whole ones: `1.0` parses as a double and fails, while
    // `1` passes.
    case boost::json::kind::double_: break;
  }
  return core::fail("unsupported canonical JSON type double", core::ErrorKind::invalid);
}

}  // namespace

core::Result<std::string> canonicalJSON(const boost::json::value& value) {
  std::string out;
  // On failure the text built so far is dropped, so a caller never sees half a document.
  if (auto s = append(out, value); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace tavrin::terrain
