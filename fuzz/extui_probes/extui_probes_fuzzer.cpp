// The probe checks that tell ExtUI apart from any other server: the font header and table
// directory, the two JSON probe replies (map descriptor, army field) and the Content-Type check.
// The first byte picks the check.
#include <boost/json/parse.hpp>
#include <cctype>

#include "common/fuzz_check.h"
#include "extui/probe_checks.h"

using namespace tavrin;

namespace {

// Runs both font checks on the same bytes and requires the same verdict, so a font that only one
// of them accepts aborts too.
void font(std::string_view bytes) {
  bool sfnt = extui::validSFNT(bytes);
  bool probe = extui::checkProbeFont(bytes).has_value();
  FUZZ_CHECK(probe == sfnt, "the font probe is the sfnt check within the limit");
  // 28 is the 12-byte sfnt header plus one 16-byte table record.
  if (sfnt) FUZZ_CHECK(bytes.size() >= 28, "an sfnt with one table holds its header and one record");
}

// A refused body ends the check early; only accepted ones are parsed again, independently, with
// Boost.JSON.
void json(std::string_view path, std::string_view body) {
  if (!extui::checkProbeJSON(path, "application/json; charset=utf-8", body)) return;
  boost::system::error_code error;
  auto document = boost::json::parse(body, error);
  FUZZ_CHECK(!error && document.is_object(), "an accepted probe reply is a JSON object");
  auto* valid = document.as_object().if_contains("valid");
  // A null "valid" passes as well as true or false; a missing one aborts.
  FUZZ_CHECK(valid && (valid->is_bool() || valid->is_null()), "an accepted probe reply has a boolean valid");
  FUZZ_CHECK(!extui::checkProbeJSON(path, "text/html", body), "only JSON content types pass");
}

void contentType(std::string_view value) {
  if (!extui::contentTypeIs(value, "application/json")) return;
  std::string lower;
  // The cast keeps bytes above 0x7f from reaching tolower as negative values, which is undefined.
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto start = lower.find_first_not_of(" \t\r\n");
  // Only the 16 characters of the media type are compared, so " Application/JSON; charset=utf-8"
  // passes.
  FUZZ_CHECK(start != std::string::npos && lower.compare(start, 16, "application/json") == 0,
             "an accepted Content-Type begins with the media type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0 || size > 70000) return 0;
  auto bytes = fuzz::asText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: font(bytes); break;
    case 1: json("/map_info.json", bytes); break;
    case 2: json("/indicators", bytes); break;
    default: contentType(bytes); break;
  }
  return 0;
}
