// The weapon-selection and timer PUT bodies. The first byte picks the decoder. An accepted body,
// written out again, must be accepted again with the same fields, and the reply documents built
// from it must be valid JSON.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>

#include "common/fuzz_check.h"
#include "core/json_writer.h"
#include "presentation/presentation_json.h"

using namespace tavrin;

namespace {

bool parsesAsJSON(const std::string& text) {
  boost::system::error_code error;
  boost::json::parse(text, error);
  return !error;
}

void weaponSelection(std::string_view body) {
  auto decoded = presentation::decodeWeaponSelectionRequest(body);
  if (!decoded) return;
  core::JsonWriter writer;
  writer.beginObject()
      .key("schema_version").integer(decoded->schemaVersion)
      .key("selected_weapon_id").string(decoded->selectedWeaponID)
      .endObject();
  auto again = presentation::decodeWeaponSelectionRequest(writer.text());
  FUZZ_CHECK(again, "a written weapon selection is accepted again");
  FUZZ_CHECK(again->schemaVersion == decoded->schemaVersion, "schema version survives");
  FUZZ_CHECK(again->selectedWeaponID == decoded->selectedWeaponID, "weapon ID survives");
  presentation::WeaponSelectionState state{1, 7, decoded->selectedWeaponID};
  FUZZ_CHECK(parsesAsJSON(presentation::weaponSelectionDocument(state)), "weapon reply is JSON");
}

void timerWrite(std::string_view body) {
  auto decoded = presentation::decodeTimerWrite(body);
  if (!decoded) return;
  const auto& timer = decoded->timer;
  core::JsonWriter writer;
  writer.beginObject()
      .key("schema_version").integer(1)
      .key("epoch").string(decoded->epoch)
      .key("expected_revision").raw(std::to_string(decoded->expectedRevision))
      .key("timer").beginObject()
      .key("active").boolean(timer.active)
      .key("elapsed_sec").number(timer.elapsedSec)
      .key("cycle_seconds").integer(timer.cycleSeconds)
      .key("life_index").integer(timer.lifeIndex)
      .endObject()
      .endObject();
  auto again = presentation::decodeTimerWrite(writer.text());
  FUZZ_CHECK(again, "a written timer is accepted again");
  // Boost.JSON 1.81 reads long decimals to within a unit in the last place, not exactly, so the
  // elapsed time may move by that much; everything else survives unchanged.
  auto sameTimer = again->timer;
  FUZZ_CHECK(std::abs(sameTimer.elapsedSec - timer.elapsedSec) <= 1e-15 * std::max(1.0, timer.elapsedSec),
             "the elapsed time survives writing and reading");
  sameTimer.elapsedSec = timer.elapsedSec;
  FUZZ_CHECK(sameTimer == timer, "the timer survives writing and reading");
  FUZZ_CHECK(again->expectedRevision == decoded->expectedRevision, "the revision survives");
  FUZZ_CHECK(again->epoch == decoded->epoch, "the epoch survives");
  presentation::TimerPresentation presentation;
  presentation.epoch = decoded->epoch;
  presentation.timer = timer;
  FUZZ_CHECK(parsesAsJSON(presentation::timerPresentationDocument(presentation)), "timer reply is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > presentation::requestBodyLimit + 1) return 0;
  auto body = fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    timerWrite(body);
  } else {
    weaponSelection(body);
  }
  return 0;
}
