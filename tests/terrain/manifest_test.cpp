/*
 * Checks manifest validation and parsing, the digest format and the canonical JSON writer.
 * Validation is driven by a table: each row changes a newly built valid manifest, and the result
 * must be either success or one exact error text. The rows depend on the positions and counts that
 * validManifest sets up, and on setSize to keep the total in step with the entries. The remaining
 * tests pass literal input straight to the function under test and share no state.
 */
#include <functional>

#include <boost/json.hpp>

#include "terrain/canonical_json.h"
#include "support/terrain/terrain_test_support.h"

namespace tavrin::terrain {
namespace {

using testing::entry;
using testing::manifestOver;

// The table relies on this layout: files[0] is the index, files[1] and files[2] are grids. Three
// files with two grids keep two limits on the map count apart: 4 exceeds the files and gives the
// structure message, while 3 exceeds only the grids and gives the totals message.
TerrainManifest validManifest() {
  return manifestOver({entry("index.json", "{}"), entry("a.bth", "grid a"), entry("b.bth", "grid b")}, 2);
}

struct StructureCase {
  const char* name;
  std::function<void(TerrainManifest&)> change;
  const char* message;  // empty: the manifest stays valid
};

// Moves the total by the difference, so that it still equals the sum and a row tests the size rule
// alone. The total must be adjusted first, while the entry still has its old size: going from 6 to
// 0 takes 6 off, but after the assignment the difference would be 0.
void setSize(TerrainManifest& m, std::size_t index, std::int64_t size) {
  m.totalSizeBytes += size - m.files[index].sizeBytes;
  m.files[index].sizeBytes = size;
}

// Some changes break more than one rule, and the message then fixes which is reported first. A
// total of 0 also differs from the sum, yet the structure message is expected; an upper-case
// digest no longer matches its asset, yet the file message is. Size limits are tested on both
// sides: 268,435,456 bytes (256 * 1024 * 1024) pass and one more fails. The inner part goes in
// before the last three characters, turning .bth into .v2.bth, which is still a grid asset.
const StructureCase structureCases[] = {
    {"valid", [](TerrainManifest&) {}, ""},
    {"schema version 2", [](TerrainManifest& m) { m.schemaVersion = 2; }, "terrain manifest structure is invalid"},
    {"empty pack id", [](TerrainManifest& m) { m.terrainPackId.clear(); }, "terrain manifest structure is invalid"},
    {"upper-case revision",
     [](TerrainManifest& m) { m.terrainRevision[0] = 'A', m.terrainRevision[1] = 'B'; },
     "terrain manifest structure is invalid"},
    {"revision of 63 digits", [](TerrainManifest& m) { m.terrainRevision.pop_back(); },
     "terrain manifest structure is invalid"},
    {"map count 0", [](TerrainManifest& m) { m.mapCount = 0; }, "terrain manifest structure is invalid"},
    {"map count above file count", [](TerrainManifest& m) { m.mapCount = 4; },
     "terrain manifest structure is invalid"},
    {"total size 0", [](TerrainManifest& m) { m.totalSizeBytes = 0; }, "terrain manifest structure is invalid"},
    {"size 0", [](TerrainManifest& m) { setSize(m, 1, 0); }, "terrain manifest file is invalid"},
    {"size 256 MiB", [](TerrainManifest& m) { setSize(m, 1, 268'435'456); }, ""},
    {"size 256 MiB + 1", [](TerrainManifest& m) { setSize(m, 1, 268'435'457); }, "terrain manifest file is invalid"},
    {"empty path", [](TerrainManifest& m) { m.files[1].path = ""; }, "terrain manifest file is invalid"},
    {"path in sub-folder", [](TerrainManifest& m) { m.files[1].path = "maps/a.bth"; },
     "terrain manifest file is invalid"},
    {"path with backslash", [](TerrainManifest& m) { m.files[1].path = "maps\\a.bth"; },
     "terrain manifest file is invalid"},
    {"path with drive", [](TerrainManifest& m) { m.files[1].path = "C:a.bth"; }, "terrain manifest file is invalid"},
    {"path with trailing separator", [](TerrainManifest& m) { m.files[1].path = "a.bth/"; },
     "terrain manifest file is invalid"},
    {"upper-case digest",
     [](TerrainManifest& m) {
       // Only the letters change, since toupper leaves digits alone. The asset name keeps the
       // lower-case digest.
       for (auto& c : m.files[1].sha256) c = char(std::toupper(c));
     },
     "terrain manifest file is invalid"},
    {"asset without prefix", [](TerrainManifest& m) { m.files[1].asset = m.files[1].sha256 + ".bth"; },
     "terrain manifest asset is invalid"},
    {"asset with another digest", [](TerrainManifest& m) { m.files[1].asset = m.files[2].asset; },
     "terrain manifest asset is invalid"},
    {"asset without full stop after digest",
     [](TerrainManifest& m) { m.files[1].asset = "Tavrin_terrain_object_" + m.files[1].sha256 + "bth"; },
     "terrain manifest asset is invalid"},
    {"asset with separator", [](TerrainManifest& m) { m.files[1].asset += "/x.bth"; },
     "terrain manifest asset is invalid"},
    {"asset with backslash", [](TerrainManifest& m) { m.files[1].asset += "\\x.bth"; },
     "terrain manifest asset is invalid"},
    {"asset with inner part", [](TerrainManifest& m) { m.files[1].asset.insert(m.files[1].asset.size() - 3, "v2."); },
     ""},
    {"index with grid asset",
     [](TerrainManifest& m) { m.files[0].asset = "Tavrin_terrain_object_" + m.files[0].sha256 + ".bth"; },
     "terrain metadata asset type is invalid"},
    {"grid with json asset",
     [](TerrainManifest& m) { m.files[1].asset = "Tavrin_terrain_object_" + m.files[1].sha256 + ".json"; },
     "terrain grid asset type is invalid"},
    {"text file", [](TerrainManifest& m) { m.files[1].path = "notes.txt"; },
     "terrain manifest contains a non-terrain object"},
    {"Index.json with capital", [](TerrainManifest& m) { m.files[0].path = "Index.json"; },
     "terrain manifest contains a non-terrain object"},
    {"duplicate path", [](TerrainManifest& m) { m.files[2].path = "a.bth"; },
     "terrain manifest contains duplicate paths"},
    {"two paths sharing one object",
     [](TerrainManifest& m) {
       // Must run before the entry is replaced, because it needs the old size of files[2] to
       // correct the total. Afterwards it would find no difference and leave the total at the old
       // sum.
       setSize(m, 2, m.files[1].sizeBytes);
       // Only the path stays different; asset, digest and size are those of files[1]. The total
       // still counts the size once for each entry, although both name the same object.
       m.files[2] = {"b.bth", m.files[1].asset, m.files[1].sha256, m.files[1].sizeBytes};
     },
     ""},
    {"total differs from sum", [](TerrainManifest& m) { m.totalSizeBytes += 1; },
     "terrain manifest totals or signature are invalid"},
    {"map count above grid count", [](TerrainManifest& m) { m.mapCount = 3; },
     "terrain manifest totals or signature are invalid"},
    {"algorithm Ed25519", [](TerrainManifest& m) { m.manifestSignature.algorithm = "Ed25519"; },
     "terrain manifest totals or signature are invalid"},
};

TEST(ValidateTerrainManifest, AppliesEachRuleWithItsMessage) {
  for (const auto& c : structureCases) {
    // Built anew for each row, so that one row's change cannot reach the next.
    TerrainManifest manifest = validManifest();
    c.change(manifest);
    auto result = validateTerrainManifest(manifest);
    // Compares the text and not the pointer, as message is a plain C string.
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message());
    } else {
      // A row that is wrongly accepted ends the test here, because the next line reads error(),
      // which needs a failed result.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
  }
}

// An index.json entry is not required, and manifest.json is not refused as a non-terrain object.
TEST(ValidateTerrainManifest, ManifestListingAndNoIndexStillPass) {
  auto manifest = manifestOver({entry("manifest.json", "[]"), entry("a.bth", "grid a")}, 1);
  EXPECT_TRUE(validateTerrainManifest(manifest));
}

// Parsing checks types, not sense: a digest of "d" and a total far from the single size of 3 are
// read as they stand. The rules on content belong to validateTerrainManifest.
TEST(ParseTerrainManifest, ReadsMembersAndIgnoresUnknownOnes) {
  auto manifest = parseTerrainManifest(R"({"extra":[1,2.5],"schema_version":1,"terrain_pack_id":"p",
    "map_count":2,"total_size_bytes":9000000000,"files":[{"path":"a.bth","asset":"x","sha256":"d",
    "size_bytes":3,"note":true}],"manifest_signature":{"algorithm":"ed25519","key_id":"k","signature":"s"}})");
  // The streamed part runs only when the assertion fails, so error() is not called on a parsed
  // manifest.
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->schemaVersion, 1);
  // This value does not fit in 32 bits, so a narrower type on the way would show here.
  EXPECT_EQ(manifest->totalSizeBytes, 9'000'000'000);
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0], (TerrainManifestFile{"a.bth", "x", "d", 3}));
  EXPECT_EQ(manifest->manifestSignature.keyId, "k");
  // The document leaves terrain_revision out; a missing member is no error and leaves the string
  // empty.
  EXPECT_TRUE(manifest->terrainRevision.empty());
}

// The forms 1.0 and 1e0 are whole in value, but Boost.JSON reads them as doubles, so they are
// refused as integers. 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but
// not the signed size. The last two documents are broken JSON, not wrong types.
TEST(ParseTerrainManifest, WrongTypesMakeTheDocumentUnparsable) {
  const char* documents[] = {
      R"({"schema_version":1.0})",
      R"({"schema_version":1e0})",
      R"({"schema_version":"1"})",
      R"({"map_count":true})",
      R"({"total_size_bytes":18446744073709551615})",
      R"({"terrain_pack_id":7})",
      R"({"files":{}})",
      R"({"files":[{"size_bytes":1.5}]})",
      R"({"files":["a.bth"]})",
      R"({"manifest_signature":"ed25519"})",
      R"([])",
      R"({"schema_version":1,)",
      R"({"schema_version":1} x)",
  };
  for (const char* document : documents) EXPECT_FALSE(parseTerrainManifest(document)) << document;
}

TEST(ValidSHA256, AcceptsOnlySixtyFourLowerCaseHexDigits) {
  std::string digest(64, 'a');
  EXPECT_TRUE(validSHA256(digest));
  // Ties the check to the digests the program makes itself: sha256Hex must write the form that
  // validSHA256 accepts.
  EXPECT_TRUE(validSHA256(sha256Hex("x")));
  EXPECT_FALSE(validSHA256(digest.substr(1)));
  EXPECT_FALSE(validSHA256(digest + "a"));
  EXPECT_FALSE(validSHA256(std::string(63, 'a') + "A"));
  EXPECT_FALSE(validSHA256(std::string(63, 'a') + "g"));
  // The neighbours of the digit and letter ranges, and a byte above ASCII.
  for (const char* last : {"/", ":", "`", "\xff"}) EXPECT_FALSE(validSHA256(std::string(63, 'a') + last)) << last;
  // With the digests of a and f, this covers both ends of each accepted range. The characters
  // refused above, / and : around the digits and ` and g around the letters, are their direct
  // neighbours.
  EXPECT_TRUE(validSHA256(std::string(32, '0') + std::string(32, '9')));
  EXPECT_TRUE(validSHA256(std::string(64, 'f')));
  EXPECT_FALSE(validSHA256(""));
}

TEST(CanonicalJSON, SortsMembersAndWritesNoWhiteSpace) {
  auto value = boost::json::parse(R"({"b":[1,-20,{"z":null,"a":true}],"a":false,"\u00e9":0,"B":"x"})");
  EXPECT_EQ(canonicalJSON(value).value(), R"({"B":"x","a":false,"b":[1,-20,{"a":true,"z":null}],"é":0})");
}

TEST(CanonicalJSON, EscapesStrings) {
  std::string text = "q\"\\\b\f\n\r\t\x01\x1f<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9/";
  // The string is built directly because Boost.JSON's parser, by default, refuses the raw control
  // characters and the invalid byte.
  boost::json::value value = boost::json::string(text);
  EXPECT_EQ(canonicalJSON(value).value(),
            R"("q\"\\\b\f\n\r\t\u0001\u001f\u003c\u003e\u0026\u2028\u2029\ufffdé/")");
}

TEST(CanonicalJSON, WritesIntegersInPlainDecimal) {
  // Mixes signed and unsigned 64-bit values; the last is the largest unsigned one and would come
  // out as -1 if it went through a signed type.
  boost::json::value value = boost::json::array{0, -1, std::int64_t(268435456), std::uint64_t(18446744073709551615ull)};
  EXPECT_EQ(canonicalJSON(value).value(), "[0,-1,268435456,18446744073709551615]");
}

// One fraction inside an array fails the whole value, even though the 1 before it could be
// written.
TEST(CanonicalJSON, RefusesFractions) {
  auto result = canonicalJSON(boost::json::value(boost::json::array{1, 2.5}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unsupported canonical JSON type double");
}

}  // namespace
}  // namespace tavrin::terrain
