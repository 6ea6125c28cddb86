// The JSON documents of the presentation routes: strict reading of the PUT bodies and the
// compact, ordered replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "presentation/presentation_state.h"

namespace tavrin::presentation {

inline constexpr std::size_t requestBodyLimit = 1024;

// A weapon-selection PUT body. Missing keys keep these zero values.
struct WeaponSelectionRequest {
  std::int64_t schemaVersion = 0;
  std::string selectedWeaponID;
};

// Reads the first JSON value of `body` as a weapon-selection request; whatever follows that
// value is not looked at. Unknown keys, wrong JSON types and fractions where an integer
// belongs are errors.
core::Result<WeaponSelectionRequest> decodeWeaponSelectionRequest(std::string_view body);

// Reads `body` as a timer PUT: exactly one JSON value with nothing but white space after it,
// no unknown key at any level, schema version 1, a timer that is present and keeps the timer
// rules (elapsed time, cycle length, life index, stopped versus running).
core::Result<TimerWrite> decodeTimerWrite(std::string_view body);

// The replies, each one compact JSON object followed by a line feed.
std::string weaponSelectionDocument(const WeaponSelectionState& state);
std::string timerPresentationDocument(const TimerPresentation& presentation);

}  // namespace tavrin::presentation
