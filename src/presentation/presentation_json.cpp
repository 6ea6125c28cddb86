/*
 * Turns the request bodies of the two presentation routes into structs and their states into JSON
 * replies. A body is parsed to a generic JSON value first, then readObject hands each member to
 * the reader listed for its key, which writes straight into the result. Range checks on a timer
 * come last, once its members are in place. Decoding fails with an error of kind invalid and keeps
 * no state between calls, while the document functions only format what they are given.
 */
#include "presentation/presentation_json.h"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <utility>

#include "core/json_writer.h"

namespace tavrin::presentation {

namespace json = boost::json;

namespace {

constexpr double maxElapsedSec = 604800;  // 7 days
// Both cycle bounds are themselves allowed, and validTimerProjection also wants whole minutes, so
// cycles run from 1 to 180 minutes.
constexpr std::int64_t minCycleSeconds = 60;
constexpr std::int64_t maxCycleSeconds = 10800;
constexpr std::int64_t maxLifeIndex = 1000000;

struct FirstValue {
  json::value value;
  std::size_t consumed = 0;  // bytes of the value and the white space after it
};

// Parses the first JSON value of `text`. Only standard JSON; a duplicate key keeps its last
// value, as decoding the same member twice would.
core::Result<FirstValue> parseFirstValue(std::string_view text) {
  json::stream_parser parser;
  boost::system::error_code error;
  std::size_t consumed = parser.write_some(text.data(), text.size(), error);
  // The stream parser cannot know that more input is not coming: a bare 12 at the end of the text
  // could still grow. finish ends such a number, and turns an empty or cut-off text into an error.
  if (!error && !parser.done()) parser.finish(error);
  if (error) return core::fail("malformed JSON", core::ErrorKind::invalid);
  return FirstValue{parser.release(), consumed};
}

// These four characters are the ones JSON counts as white space. Empty text passes, which is the
// usual case after a request.
bool onlyWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Field readers: each accepts exactly one JSON kind (integers also as the other integer kind
// when the value fits), so 60.0 is not an integer and null is not a string.
bool readInteger(const json::value& value, std::int64_t& out) {
  if (value.is_int64()) {
    out = value.get_int64();
    return true;
  }
  // 9223372036854775807 is the largest value that fits; one more is refused here instead of
  // wrapping to a negative number.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value.get_uint64());
    return true;
  }
  return false;
}

bool readUnsigned(const json::value& value, std::uint64_t& out) {
  if (value.is_uint64()) {
    out = value.get_uint64();
    return true;
  }
  // Boost.JSON parses a number as signed whenever it fits, so an everyday revision such as 7
  // arrives here and only those past the signed range take the branch above. -1 is refused.
  if (value.is_int64() && value.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(value.get_int64());
    return true;
  }
  return false;
}

// Takes 60 as well as 60.5. Integers beyond 2^53 may be rounded, which does no harm to elapsed_sec
// because its limit is far lower.
bool readNumber(const json::value& value, double& out) {
  if (value.is_double()) {
    out = value.get_double();
  } else if (value.is_int64()) {
    out = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    out = static_cast<double>(value.get_uint64());
  } else {
    return false;
  }
  return true;
}

bool readBoolean(const json::value& value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.get_bool();
  return true;
}

bool readString(const json::value& value, std::string& out) {
  if (!value.is_string()) return false;
  // Copied by length, so an escaped zero character inside the string does not cut it short.
  out.assign(value.get_string().data(), value.get_string().size());
  return true;
}

using FieldReader = std::function<bool(const json::value&)>;
using Field = std::pair<std::string_view, FieldReader>;

// Reads an object member by member; a key that is not listed, or a value its reader refuses,
// fails the whole object. Keys match exactly.
bool readObject(const json::value& value, std::initializer_list<Field> fields) {
  if (!value.is_object()) return false;
  for (const auto& member : value.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const Field* field = nullptr;
    for (const auto& candidate : fields) {
      if (candidate.first == key) field = &candidate;
    }
    if (!field || !field->second(member.value())) return false;
  }
  return true;
}

bool readTimerProjection(const json::value& value, TimerProjection& out) {
  return readObject(value, {
                               {"active", [&](const json::value& v) { return readBoolean(v, out.active); }},
                               {"elapsed_sec", [&](const json::value& v) { return readNumber(v, out.elapsedSec); }},
                               {"cycle_seconds", [&](const json::value& v) { return readInteger(v, out.cycleSeconds); }},
                               {"life_index", [&](const json::value& v) { return readInteger(v, out.lifeIndex); }},
                           });
}

bool validTimerProjection(const TimerProjection& timer) {
  // NaN compares false with both bounds and would slip through them, hence the isfinite test
  // first.
  if (!std::isfinite(timer.elapsedSec) || timer.elapsedSec < 0 || timer.elapsedSec > maxElapsedSec) return false;
  // 90 lies within the bounds but is refused as a part minute; 120 passes.
  if (timer.cycleSeconds < minCycleSeconds || timer.cycleSeconds > maxCycleSeconds || timer.cycleSeconds % 60 != 0) {
    return false;
  }
  if (timer.lifeIndex < 0 || timer.lifeIndex > maxLifeIndex) return false;
  // A running timer is in some life; a stopped one has no elapsed time.
  if (timer.active && timer.lifeIndex == 0) return false;
  if (!timer.active && timer.elapsedSec != 0) return false;
  return true;
}

// Writes the same keys that readTimerProjection lists. Since that reader refuses unknown keys, one
// added only here would make a timer that a client sends back fail.
void writeTimerProjection(core::JsonWriter& writer, const TimerProjection& timer) {
  writer.beginObject()
      .key("active").boolean(timer.active)
      .key("elapsed_sec").number(timer.elapsedSec)
      .key("cycle_seconds").integer(timer.cycleSeconds)
      .key("life_index").integer(timer.lifeIndex)
      .endObject();
}

// Gives a revision's decimal digits for JsonWriter::raw, so one above the signed 64-bit range
// still prints as a positive number.
std::string unsignedText(std::uint64_t value) { return std::to_string(value); }

}  // namespace

// Ignores how much was consumed, so anything after the first value is let through, unlike in
// decodeTimerWrite. The schema version is only read here; the caller compares it with 1.
core::Result<WeaponSelectionRequest> decodeWeaponSelectionRequest(std::string_view body) {
  auto parsed = parseFirstValue(body);
  if (!parsed) return core::fail(parsed.error());
  WeaponSelectionRequest request;
  bool ok = readObject(parsed->value, {
                                          {"schema_version",
                                           [&](const json::value& v) { return readInteger(v, request.schemaVersion); }},
                                          {"selected_weapon_id",
                                           [&](const json::value& v) { return readString(v, request.selectedWeaponID); }},
                                      });
  if (!ok) return core::fail("not a weapon selection request", core::ErrorKind::invalid);
  return request;
}

core::Result<TimerWrite> decodeTimerWrite(std::string_view body) {
  auto parsed = parseFirstValue(body);
  if (!parsed) return core::fail(parsed.error());
  if (!onlyWhiteSpace(body.substr(parsed->consumed))) {
    return core::fail("text after the timer request", core::ErrorKind::invalid);
  }

  // Starts at 0 so that a request without schema_version fails the comparison with 1 below.
  std::int64_t schemaVersion = 0;
  bool timerGiven = false;
  TimerWrite write;
  bool ok = readObject(parsed->value, {
                                          {"schema_version",
                                           [&](const json::value& v) { return readInteger(v, schemaVersion); }},
                                          {"epoch", [&](const json::value& v) { return readString(v, write.epoch); }},
                                          {"expected_revision",
                                           [&](const json::value& v) { return readUnsigned(v, write.expectedRevision); }},
                                          {"timer",
                                           [&](const json::value& v) {
                                             // null passes the reader but leaves timerGiven false,
                                             // so it ends in the same refusal as a missing timer.
                                             // A missing epoch or expected_revision is not refused
                                             // here and leaves that field of TimerWrite as it was
                                             // created.
                                             timerGiven = !v.is_null();
                                             return v.is_null() || readTimerProjection(v, write.timer);
                                           }},
                                      });
  if (!ok) return core::fail("not a timer request", core::ErrorKind::invalid);
  if (schemaVersion != 1 || !timerGiven) return core::fail("not a timer request", core::ErrorKind::invalid);
  if (!validTimerProjection(write.timer)) return core::fail("timer out of range", core::ErrorKind::invalid);
  return write;
}

std::string weaponSelectionDocument(const WeaponSelectionState& state) {
  core::JsonWriter writer;
  writer.beginObject()
      .key("schema_version").integer(state.schemaVersion)
      .key("revision").raw(unsignedText(state.revision))
      .key("selected_weapon_id").string(state.selectedWeaponID)
      .endObject();
  return writer.line();
}

std::string timerPresentationDocument(const TimerPresentation& presentation) {
  core::JsonWriter writer;
  writer.beginObject()
      .key("schema_version").integer(presentation.schemaVersion)
      .key("epoch").string(presentation.epoch)
      .key("revision").raw(unsignedText(presentation.revision))
      .key("server_now_ms").integer(presentation.serverNowMs)
      .key("anchor_at_ms").integer(presentation.anchorAtMs)
      .key("desktop_present").boolean(presentation.desktopPresent)
      .key("timer");
  // The chain above ends on the key, so each branch must write exactly one value. Without a timer
  // the key stays in the document with null.
  if (presentation.timer) {
    writeTimerProjection(writer, *presentation.timer);
  } else {
    writer.null();
  }
  writer.key("readers_present").boolean(presentation.readersPresent).endObject();
  return writer.line();
}

}  // namespace tavrin::presentation
