// Calendar fields of a moment, in the local time zone or in UTC, with the thread-safe call of
// each platform. Header-only, so that the core library can use it.
#pragma once

#include <ctime>

namespace tavrin::platform {

// False when the moment cannot be represented.
inline bool localCalendar(std::time_t moment, std::tm& fields) {
#ifdef _WIN32
  return localtime_s(&fields, &moment) == 0;
#else
  return localtime_r(&moment, &fields) != nullptr;
#endif
}

inline bool utcCalendar(std::time_t moment, std::tm& fields) {
#ifdef _WIN32
  return gmtime_s(&fields, &moment) == 0;
#else
  return gmtime_r(&moment, &fields) != nullptr;
#endif
}

}  // namespace tavrin::platform
