/*
 * Checks the rules by which a reply is accepted as coming from the game: JSON documents by content
 * type, size and required fields, and the icon font by its sfnt structure. The tests are tables of
 * small inputs, each mostly one change away from a valid one, so a failing row names the broken
 * rule. The font helper builds such files byte by byte, and the simulator's own documents are run
 * through the same checks.
 */
#include "extui/probe_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "extui-sim/simulator.h"

namespace tavrin::extui {
namespace {

// One reply given to checkProbeJSON, with the exact message expected. The path selects the rules:
// the map descriptor for /map_info.json, the army field for /indicators.
struct JSONCase {
  const char* name;
  const char* path;
  const char* contentType;
  std::string body;
  const char* error;  // "" when the reply passes
};

const char* json = "application/json";

TEST(ProbeChecks, JSONReplies) {
  // The descriptor and army are required only when valid is true; false or null ends the check
  // early. The limit is inclusive: {"valid":false} has 15 bytes, so 65536 - 15 spaces fill it
  // exactly, and trailing spaces are still valid JSON.
  const JSONCase cases[] = {
      {"valid false skips the descriptor", "/map_info.json", json, R"({"valid":false})", ""},
      {"valid null reads as false", "/indicators", json, R"({"valid":null})", ""},
      {"full descriptor", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,0],"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":0})", ""},
      {"hud_type null reads as 0", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,0],"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":null})", ""},
      {"fractional pairs", "/map_info.json", json,
       R"({"valid":true,"map_min":[-1.5e3,0.25],"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":1.5})", ""},
      {"grid_steps with one element", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,0],"map_max":[4096,4096],"grid_steps":[512],"hud_type":0})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"three elements", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,0,0],"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":0})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"string in a pair", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,"0"],"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":0})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"number beyond double range", "/map_info.json", json,
       R"({"valid":true,"map_min":[1e400,0],"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":0})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"null pair", "/map_info.json", json,
       R"({"valid":true,"map_min":null,"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":0})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"map_max missing", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,0],"grid_steps":[512,512],"hud_type":0})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"hud_type missing", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,0],"map_max":[4096,4096],"grid_steps":[512,512]})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"hud_type text", "/map_info.json", json,
       R"({"valid":true,"map_min":[0,0],"map_max":[4096,4096],"grid_steps":[512,512],"hud_type":"0"})",
       "map_info.json lacks the ExtUI map descriptor"},
      {"army present", "/indicators", json, R"({"valid":true,"army":"air"})", ""},
      {"army blank", "/indicators", json, R"({"valid":true,"army":" \t"})", "indicators lacks the ExtUI army field"},
      {"army null", "/indicators", json, R"({"valid":true,"army":null})", "indicators lacks the ExtUI army field"},
      {"army number", "/indicators", json, R"({"valid":true,"army":1})", "indicators lacks the ExtUI army field"},
      {"army missing", "/indicators", json, R"({"valid":true})", "indicators lacks the ExtUI army field"},
      {"valid as text", "/indicators", json, R"({"valid":"true","army":"air"})",
       "/indicators response lacks a boolean valid field"},
      {"valid missing", "/map_info.json", json, R"({"army":"air"})",
       "/map_info.json response lacks a boolean valid field"},
      {"array document", "/indicators", json, R"([{"valid":false}])", "/indicators response is invalid JSON"},
      {"broken document", "/indicators", json, R"({"valid":false)", "/indicators response is invalid JSON"},
      {"trailing garbage", "/indicators", json, R"({"valid":false} x)", "/indicators response is invalid JSON"},
      {"content type with parameters", "/indicators", "Application/JSON; charset=utf-8", R"({"valid":false})", ""},
      {"text/plain", "/indicators", "text/plain", R"({"valid":false})", "/indicators did not return ExtUI JSON"},
      {"no content type", "/indicators", "", R"({"valid":false})", "/indicators did not return ExtUI JSON"},
      {"malformed parameter", "/indicators", "application/json; charset", R"({"valid":false})",
       "/indicators did not return ExtUI JSON"},
      {"over the probe limit", "/indicators", json, R"({"valid":false})" + std::string(65536, ' '),
       "/indicators response exceeded the probe limit"},
      {"at the probe limit", "/indicators", json, R"({"valid":false})" + std::string(65536 - 15, ' '), ""},
  };
  for (const auto& c : cases) {
    auto result = checkProbeJSON(c.path, c.contentType, c.body);
    if (*c.error == '\0') {
      // The streamed error() is evaluated only when the expectation fails, which is when the
      // result holds an error.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      // Must be an ASSERT, as the next line reads the error, which a passing reply does not have.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

TEST(ProbeChecks, ContentTypeIs) {
  // The media type is compared whole and without regard to case, with spaces around it ignored.
  // Parameters must still be well formed: an empty one after the semicolon passes, while a
  // repeated name or a missing name refuses the value even though the type matches.
  const struct {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"APPLICATION/Json", true},
      {" application/json ; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json; charset=utf-8; charset=utf-8", false},
      {"application/json; =x", false},
      {"application/jsonp", false},
      {"application/json+x", false},
      {"application", false},
      {"application/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeIs(c.value, "application/json"), c.json) << c.value;
}

// An sfnt file: `version`, one record per (offset, length), `size` bytes in all.
std::string font(std::string_view version, std::vector<std::pair<std::uint32_t, std::uint32_t>> tables,
                 std::size_t size) {
  // Starts from zeros, so record fields that are not written below, the first eight bytes of each,
  // stay zero.
  std::string bytes(size, '\0');
  // Writes big-endian, last byte first: put(4, 1, 2) stores 1 at offset 5 and 0 at offset 4. Bytes
  // beyond the end are dropped, which lets a case ask for a file shorter than its directory.
  auto put = [&](std::size_t at, std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) {
      if (at + i < bytes.size()) bytes[at + i] = static_cast<char>(value & 0xff);
    }
  };
  bytes.replace(0, std::min<std::size_t>(4, size), version.substr(0, std::min<std::size_t>(4, size)));
  put(4, static_cast<std::uint32_t>(tables.size()), 2);
  // Records are 16 bytes each after a 12-byte header, with the offset at byte 8 and the length at
  // byte 12 of a record. The first record's offset is thus at 20 and its length at 24.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    put(12 + 16 * i + 8, tables[i].first, 4);
    put(12 + 16 * i + 12, tables[i].second, 4);
  }
  return bytes;
}

// The length is explicit because the version begins with a NUL, which would otherwise end the
// string at once.
const std::string_view trueType("\0\1\0\0", 4);

TEST(ProbeChecks, SFNTHeaderAndTables) {
  // The directory ends at 12 + 16 * tables: 28 for one table and 44 for two. A table may start
  // right there, and 28 + 4 = 32 just fits the file, while 28 + 5 does not. In the wrapping case
  // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would look in bounds, so the sum has to be judged
  // in a wider type or by subtraction.
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"one table right after the directory", font(trueType, {{28, 4}}, 32), true},
      {"OTTO", font("OTTO", {{28, 4}}, 32), true},
      {"true", font("true", {{28, 4}}, 32), true},
      {"typ1", font("typ1", {{28, 4}}, 32), true},
      {"a second record grows the directory over the table", font(trueType, {{28, 4}, {32, 8}}, 52), false},
      {"two tables after the directory", font(trueType, {{44, 4}, {48, 8}}, 56), true},
      {"unknown version", font("wOFF", {{28, 4}}, 32), false},
      {"table inside the directory", font(trueType, {{27, 4}}, 32), false},
      {"table past the end", font(trueType, {{28, 5}}, 32), false},
      {"table of length 0", font(trueType, {{28, 0}}, 32), false},
      {"offset plus length wraps 32 bits", font(trueType, {{0xFFFFFFF0u, 0x20}}, 32), false},
      {"no tables", font(trueType, {}, 32), false},
      {"directory longer than the file", font(trueType, {{28, 4}}, 27), false},
      {"eleven bytes", std::string(trueType) + std::string(7, '\0'), false},
      {"the simulator's font", extuisim::sampleFont(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validSFNT(c.bytes), c.valid) << c.name;
}

TEST(ProbeChecks, FontLimit) {
  std::string atLimit = font(trueType, {{28, 4}}, 2097152);
  EXPECT_TRUE(checkProbeFont(atLimit));
  // Only the file size differs from the accepted font; its table is still in bounds, so the
  // refusal comes from the 2 MiB limit alone.
  std::string overLimit = font(trueType, {{28, 4}}, 2097153);
  auto result = checkProbeFont(overLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "icons.ttf is not a bounded sfnt font");
}

// Ties the simulator to the checks: tests that discover a FakeGame depend on its documents passing
// them.
TEST(ProbeChecks, SimulatorDocumentsPass) {
  EXPECT_TRUE(checkProbeJSON("/map_info.json", "application/json; charset=utf-8", extuisim::sampleMapInfo()));
  EXPECT_TRUE(checkProbeJSON("/indicators", "application/json; charset=utf-8", extuisim::sampleIndicators()));
}

}  // namespace
}  // namespace tavrin::extui
