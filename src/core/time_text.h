// Times on the wire: RFC 3339 in UTC, whole seconds, suffix "Z".
#pragma once

#include <chrono>
#include <string>

namespace tavrin::core {

using SystemTime = std::chrono::system_clock::time_point;

std::string formatRFC3339(SystemTime time);

}  // namespace tavrin::core
