// The canonical JSON form that manifest signatures cover: object members in ascending byte order
// of their names, no white space, integers in plain decimal, HTML-safe string escapes.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

#include "core/error.h"

namespace tavrin::terrain {

// Fails with "unsupported canonical JSON type double" for values that are not null, boolean,
// integer, string, array or object.
core::Result<std::string> canonicalJSON(const boost::json::value& value);

}  // namespace tavrin::terrain
