/*
 * Writes a time point as UTC text, flooring to whole seconds so that times before 1970 also round
 * towards the past.
 */
#include "core/time_text.h"

#include <ctime>

#include "platform/calendar.h"

namespace tavrin::core {

std::string formatRFC3339(SystemTime time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  platform::utcCalendar(seconds, utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace tavrin::core
