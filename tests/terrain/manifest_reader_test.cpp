// The manifest reader writes members straight into the record; these tests hold it to the
// plain reading of a JSON tree (below), which states the rules directly: same record, or same
// error text, for every document.
#include <gtest/gtest.h>

#include <random>

#include "terrain/json_fields.h"
#include "terrain/manifest.h"

namespace tavrin::terrain {
namespace {

// Reads the members in the fixed order path, asset, sha256, size_bytes and stops at the first one
// that fails. Their order in the text does not matter: {"size_bytes":"x","path":2} reports path.
// readThroughTree passes the error on unchanged, so the order here decides which text the other
// reader has to give.
core::Status readTreeFile(const boost::json::value& value, TerrainManifestFile& file) {
  auto object = json::asObject(value, "files");
  if (!object) return std::unexpected(object.error());
  if (auto s = json::readString(**object, "path", file.path); !s) return s;
  if (auto s = json::readString(**object, "asset", file.asset); !s) return s;
  if (auto s = json::readString(**object, "sha256", file.sha256); !s) return s;
  return json::readInteger(**object, "size_bytes", file.sizeBytes);
}

// A failed lookup returns its error, while a null pointer counts as success and leaves signature
// as it was. Otherwise the first failing read in the order algorithm, key_id, signature is the one
// reported, so {"signature":1,"algorithm":2} reports algorithm.
core::Status readTreeSignature(const boost::json::object& top, TerrainManifestSignature& signature) {
  auto object = json::readObject(top, "manifest_signature");
  if (!object) return std::unexpected(object.error());
  if (!*object) return core::ok();
  if (auto s = json::readString(**object, "algorithm", signature.algorithm); !s) return s;
  if (auto s = json::readString(**object, "key_id", signature.keyId); !s) return s;
  return json::readString(**object, "signature", signature.signature);
}

// The reference: parse the whole tree (the last of repeated members wins), then read members in
// a fixed order.
core::Result<TerrainManifest> readThroughTree(std::string_view text) {
  // The whole text is parsed before a member is looked at, so a syntax error at the very end still
  // comes ahead of a wrong type at the start, as in {"schema_version":"1"} followed by x.
  auto document = json::parseDocument(text);
  if (!document) return std::unexpected(document.error());
  auto top = json::asObject(*document, "manifest");
  if (!top) return std::unexpected(top.error());
  const auto& object = **top;
  TerrainManifest manifest;
  // Braced initialisers run from left to right, so all six reads are done before the loop body
  // first runs, and the loop then returns the earliest failure in list order. Reads after a failed
  // one still write to manifest, which does not matter because it is a local dropped on error.
  // Moving an entry changes which error is expected when several members are wrong.
  for (auto status : {json::readInteger(object, "schema_version", manifest.schemaVersion),
                      json::readString(object, "terrain_pack_id", manifest.terrainPackId),
                      json::readString(object, "terrain_revision", manifest.terrainRevision),
                      json::readInteger(object, "map_count", manifest.mapCount),
                      json::readInteger(object, "total_size_bytes", manifest.totalSizeBytes),
                      readTreeSignature(object, manifest.manifestSignature)}) {
    if (!status) return std::unexpected(status.error());
  }
  // The file list is read only after the six reads above have succeeded, so
  // {"files":"x","total_size_bytes":1.5} reports total_size_bytes although files comes first in
  // the text.
  auto files = json::readArray(object, "files");
  if (!files) return std::unexpected(files.error());
  // With no array to read, the list stays empty and the reading still succeeds.
  if (*files) {
    // The list takes the length of the array at once and each element is read into the entry with
    // its own index, so the order and number of entries follow the document.
    manifest.files.resize((*files)->size());
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      if (auto s = readTreeFile((**files)[i], manifest.files[i]); !s) return std::unexpected(s.error());
    }
  }
  return manifest;
}

// Empty when both readings agree, else what differs.
std::string difference(std::string_view document) {
  auto expected = readThroughTree(document);
  auto actual = parseTerrainManifest(document);
  // A reading that succeeds is described as "a manifest", so when just one side fails the two
  // texts differ and are reported. When both fail, their error texts must be equal to the letter.
  if (!expected || !actual) {
    std::string want = expected ? "a manifest" : expected.error().message();
    std::string got = actual ? "a manifest" : actual.error().message();
    return want == got ? "" : "expected " + want + ", got " + got;
  }
  const auto &e = *expected, &a = *actual;
  // The records are compared member by member, so a member added to the manifest or its signature
  // has to be added here too, or a difference in it goes unnoticed.
  bool same = e.schemaVersion == a.schemaVersion && e.terrainPackId == a.terrainPackId &&
              e.terrainRevision == a.terrainRevision && e.mapCount == a.mapCount &&
              e.totalSizeBytes == a.totalSizeBytes && e.files == a.files &&
              e.manifestSignature.algorithm == a.manifestSignature.algorithm &&
              e.manifestSignature.keyId == a.manifestSignature.keyId &&
              e.manifestSignature.signature == a.manifestSignature.signature;
  return same ? "" : "the records differ";
}

// Holds every member the readers know, a total too large for 32 bits, and unknown members at two
// levels. The files inside extra must not be taken for the manifest's own list. Only the reading
// matters here: the sizes 3 and 4 do not add up to the total.
const std::string validDocument = R"({"schema_version":1,"terrain_pack_id":"pack","terrain_revision":"r",
  "map_count":1,"total_size_bytes":9000000000,"files":[{"path":"index.json","asset":"a.json","sha256":"d1",
  "size_bytes":3},{"path":"a.bth","asset":"b.bth","sha256":"d2","size_bytes":4,"note":[1,{"x":2.5}]}],
  "manifest_signature":{"algorithm":"ed25519","key_id":"k","signature":"s"},"extra":{"files":[1]}})";

TEST(ManifestReader, AgreesWithTheTreeReading) {
  // Each turn adds 15 characters of JSON text that decode to 5 bytes: a, A, a quotation mark and
  // the two bytes of é. After 3000 turns that is 45,000 characters for a string of 15,000 bytes.
  std::string longEscaped;
  for (int i = 0; i < 3000; ++i) longEscaped += "a\\u0041\\\"\\u00e9";
  // No expected results are listed, because readThroughTree supplies them; a new case is just one
  // more string. The bracket cases at the end nest 31 and 33 deep, then 32 and 33 deep counting
  // the object around them, on both sides of Boost.JSON's default depth limit of 32.
  const std::string documents[] = {
      validDocument,
      // Repeated members: the last one wins, its type included; null resets.
      R"({"map_count":1,"map_count":2})",
      R"({"map_count":"x","map_count":2})",
      R"({"map_count":2,"map_count":"x"})",
      R"({"map_count":5,"map_count":null})",
      R"({"terrain_pack_id":"a","terrain_pack_id":null})",
      R"({"files":[{"path":"a"}],"files":[{"path":"b"}]})",
      R"({"files":[{"path":1}],"files":[]})",
      R"({"files":[],"files":7})",
      R"({"files":7,"files":[{"asset":"x"}]})",
      R"({"files":[{"path":"a"}],"files":null})",
      R"({"files":[{"path":"a","path":"b","size_bytes":"x","size_bytes":4}]})",
      R"({"files":[{"path":"a","path":{}}]})",
      R"({"manifest_signature":{"algorithm":5},"manifest_signature":null})",
      R"({"manifest_signature":{"algorithm":5},"manifest_signature":{}})",
      R"({"manifest_signature":{"key_id":"k"},"manifest_signature":{"algorithm":"a"}})",
      R"({"manifest_signature":{"key_id":"k"},"manifest_signature":"x"})",
      R"({"manifest_signature":"x","manifest_signature":{"key_id":"k"}})",
      // Which wrong type is reported when there are several.
      R"({"files":[{"size_bytes":"x"}],"schema_version":"1"})",
      R"({"files":[1,{"path":2}]})",
      R"({"files":[{"path":2},1]})",
      R"({"files":[{"size_bytes":"x","path":2}]})",
      R"({"files":[null,{"sha256":true,"asset":[]}]})",
      R"({"manifest_signature":{"signature":1,"algorithm":2},"files":"x"})",
      R"({"files":"x","total_size_bytes":1.5})",
      R"({"manifest_signature":[],"terrain_revision":{}})",
      R"({"files":[[1]],"map_count":-1})",
      R"({"files":{"path":"a"}})",
      // Documents that are not objects.
      R"([{"files":1}])", R"("text")", "5", "null", "true", " null ",
      // Null and empty entries, unknown members of every shape, at every level.
      R"({"files":[null,{"path":"a.bth"},null,{}]})",
      R"({"x":{"files":[1],"schema_version":"bad"},"y":[[{"a":1.5}]],"schema_version":1,"z":null})",
      R"({"manifest_signature":{"x":[1,{"y":true}],"algorithm":"ed25519"},"files":[{"x":{"path":1}}]})",
      // Integers: the int64 range only.
      R"({"map_count":-0,"schema_version":9223372036854775807})",
      R"({"map_count":9223372036854775808})",
      R"({"map_count":-9223372036854775809})",
      R"({"map_count":1e2})",
      R"({"files":[{"size_bytes":1.0}]})",
      // Escapes in names and values, and strings long enough to arrive in parts.
      R"({"map\u005fcount":3,"terrain_pack_id":"a\"\\\u003c\ud83d\ude00"})",
      R"({"terrain_pack_id":")" + longEscaped + R"(","files":[{"path":")" + longEscaped + R"("}]})",
      R"({")" + longEscaped + R"(":1,"map_count":2})",
      R"({"terrain_pack_id":1,")" + longEscaped + R"(":"x"})",
      // Syntax errors win over wrong types.
      R"({"schema_version":"1"} x)", R"({"schema_version":"1",)", R"({"a":1,})", R"({"a":1 /* c */})", "", " ",
      "{\"terrain_pack_id\":\"\x01\"}", "{\"terrain_pack_id\":\"\xff\"}",
      std::string(31, '[') + std::string(31, ']'), std::string(33, '[') + std::string(33, ']'),
      R"({"x":)" + std::string(31, '[') + std::string(31, ']') + "}",
      R"({"x":)" + std::string(32, '[') + std::string(32, ']') + "}",
  };
  // The failure text is cut to 200 characters because the documents built from longEscaped run to
  // tens of thousands.
  for (const auto& document : documents) EXPECT_EQ(difference(document), "") << document.substr(0, 200);
}

// Damaged copies of a valid manifest: cut, doubled or replaced characters.
TEST(ManifestReader, AgreesOnDamagedDocuments) {
  // The fixed seed brings the same documents up again on the next run of a build, so a failure can
  // be repeated.
  std::mt19937 random(20260801);
  // Mostly characters that mean something in JSON: brackets, quotation mark, separators, parts of
  // numbers, the letters of null and the backslash and u of an escape. Replacements therefore tend
  // to change the structure and not just the text of a string.
  const std::string alphabet = "{}[]\",:0-1.9en ul\\a";
  for (int i = 0; i < 3000; ++i) {
    std::string document = validDocument;
    // One to three edits are made. Each erases at most 8 characters, so at most 24 go and the
    // document never becomes empty, which the remainders by document.size() depend on.
    for (int edits = 1 + int(random() % 3); edits > 0; --edits) {
      std::size_t at = random() % document.size();
      switch (random() % 3) {
        case 0: document.erase(at, 1 + random() % 8); break;
        case 1: document.insert(at, document.substr(random() % document.size(), 1 + random() % 12)); break;
        default: document[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    // Stops at the first disagreement and prints the whole document, since the damage may be
    // anywhere in it.
    ASSERT_EQ(difference(document), "") << document;
  }
}

}  // namespace
}  // namespace tavrin::terrain
