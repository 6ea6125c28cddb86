// The shape checks that tell ExtUI apart from any other server on a candidate port.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace tavrin::extui {

inline constexpr std::int64_t probeJSONLimit = 65536;
inline constexpr std::int64_t probeFontLimit = 2097152;

// True when `value` parses as a media type (parameters included) whose type/subtype, in lower
// case, is `mediaType`.
bool contentTypeIs(std::string_view value, std::string_view mediaType);

// The checks of one JSON probe reply for `path` ("/map_info.json" or "/indicators"): ExtUI JSON,
// within the probe limit, an object with a boolean "valid", and when it is true the map
// descriptor or the army field.
core::Status checkProbeJSON(std::string_view path, std::string_view contentType, std::string_view body);

// The check of "/icons.ttf": a bounded, structurally sound sfnt font.
core::Status checkProbeFont(std::string_view body);

// The sfnt header and table directory: a known version tag, at least one table, and every table
// inside the file after the directory.
bool validSFNT(std::string_view bytes);

}  // namespace tavrin::extui
