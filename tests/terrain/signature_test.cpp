#include <functional>

#include <boost/json.hpp>

#include "core/encoding.h"
#include "terrain/canonical_json.h"
#include "support/terrain/terrain_test_support.h"

namespace tavrin::terrain {
namespace {

using testing::entry;
using testing::manifestOver;
using testing::signedWith;
using testing::testKeys;

constexpr const char* notTrusted = "terrain manifest signing key is not trusted";
constexpr const char* failed = "terrain manifest signature verification failed";

TerrainManifest signedManifest(std::string packId = "tavrin-terrain-test") {
  auto manifest = manifestOver({entry("index.json", "{}"), entry("a.bth", "grid a"), entry("b.bth", "grid b")}, 2,
                               std::move(packId));
  return signedWith(std::move(manifest), testKeys().offline);
}

core::Status verify(const TerrainManifest& manifest) {
  return verifyTerrainManifestSignatureWith(testKeys().table, manifest);
}

std::string messageOf(const core::Status& status) { return status ? "" : status.error().message(); }

TEST(ManifestSignature, SurvivesReorderedMembersExtraMembersAndWhiteSpace) {
  auto manifest = signedManifest();
  auto original = boost::json::parse(terrainpack::manifestDocument(manifest)).as_object();
  // The same record served differently: members reversed, unknown members added, spaced out.
  boost::json::object reordered;
  for (auto it = original.rbegin(); it != original.rend(); ++it) reordered[it->key()] = it->value();
  reordered["served_by"] = "mirror";
  for (auto& file : reordered["files"].as_array()) file.as_object()["note"] = boost::json::array{1, 2};
  std::string text = boost::json::serialize(reordered);
  std::string spaced;
  for (char c : text) {
    spaced += c;
    if (c == ',' || c == ':' || c == '{' || c == '[') spaced += "\n\t  ";
  }
  ASSERT_NE(spaced.find("\"manifest_signature\""), std::string::npos);
  ASSERT_LT(spaced.find("\"total_size_bytes\""), spaced.find("\"schema_version\""));

  auto reparsed = parseTerrainManifest(spaced);
  ASSERT_TRUE(reparsed) << reparsed.error().message();
  EXPECT_EQ(messageOf(verify(*reparsed)), "");
}

TEST(ManifestSignature, FailsWhenAnySignedValueChanges) {
  const std::pair<const char*, std::function<void(TerrainManifest&)>> changes[] = {
      {"schema_version", [](TerrainManifest& m) { m.schemaVersion = 2; }},
      {"terrain_pack_id one character", [](TerrainManifest& m) { m.terrainPackId.back() = 'T'; }},
      {"terrain_revision", [](TerrainManifest& m) { m.terrainRevision[0] = m.terrainRevision[0] == 'a' ? 'b' : 'a'; }},
      {"map_count", [](TerrainManifest& m) { m.mapCount = 1; }},
      {"total_size_bytes", [](TerrainManifest& m) { m.totalSizeBytes += 1; }},
      {"files order", [](TerrainManifest& m) { std::swap(m.files[1], m.files[2]); }},
      {"file dropped", [](TerrainManifest& m) { m.files.pop_back(); }},
      {"path", [](TerrainManifest& m) { m.files[1].path = "c.bth"; }},
      {"asset", [](TerrainManifest& m) { m.files[1].asset += "x"; }},
      {"sha256", [](TerrainManifest& m) { m.files[1].sha256 = m.files[2].sha256; }},
      {"size_bytes", [](TerrainManifest& m) { m.files[1].sizeBytes += 1; }},
  };
  for (const auto& [name, change] : changes) {
    auto manifest = signedManifest();
    change(manifest);
    EXPECT_EQ(messageOf(verify(manifest)), failed) << name;
  }
}

TEST(ManifestSignature, UnsignedMembersDoNotMatter) {
  auto manifest = signedManifest();
  manifest.manifestSignature.algorithm = "anything";
  EXPECT_EQ(messageOf(verify(manifest)), "");
}

TEST(ManifestSignature, SignsThePackIdInItsEscapedForm) {
  auto manifest = signedManifest("pack <a> & b");
  auto message = canonicalManifestMessage(manifest);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find(R"("terrain_pack_id":"pack \u003ca\u003e \u0026 b")"), std::string::npos) << *message;
  EXPECT_EQ(message->find('<'), std::string::npos);
  EXPECT_EQ(messageOf(verify(manifest)), "");

  // A signature over the unescaped text is not accepted.
  std::string raw = *message;
  for (auto [escape, character] : {std::pair{"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}}) {
    for (auto at = raw.find(escape); at != std::string::npos; at = raw.find(escape)) raw.replace(at, 6, character);
  }
  ASSERT_NE(raw.find("pack <a> & b"), std::string::npos);
  manifest.manifestSignature.signature = terrainpack::signMessage(testKeys().offline.privateKeyPEM, raw).value();
  EXPECT_EQ(messageOf(verify(manifest)), failed);
}

TEST(ManifestSignature, KeyRowsThatShareAKeyAcceptItsSignatures) {
  auto manifest = signedManifest();
  for (const char* keyId : {"tavrin-offline-2026-v1", "tavrin-release-2026-08-v2"}) {
    manifest.manifestSignature.keyId = keyId;
    EXPECT_EQ(messageOf(verify(manifest)), "") << keyId;
  }
  manifest.manifestSignature.keyId = "tavrin-release-2026-08";
  EXPECT_EQ(messageOf(verify(manifest)), failed);

  auto byRelease = signedWith(signedManifest(), testKeys().release, "tavrin-release-2026-08");
  EXPECT_EQ(messageOf(verify(byRelease)), "");
  byRelease.manifestSignature.keyId = "tavrin-offline-2026-v1";
  EXPECT_EQ(messageOf(verify(byRelease)), failed);
}

TEST(ManifestSignature, MalformedSignaturesAndKeysAreNotTrusted) {
  auto base = signedManifest();
  auto bytes = core::base64Decode(base.manifestSignature.signature).value();
  const std::pair<const char*, std::function<void(TerrainManifest&)>> cases[] = {
      {"63 bytes", [&](TerrainManifest& m) { m.manifestSignature.signature = core::base64Encode(bytes.substr(0, 63)); }},
      {"65 bytes", [&](TerrainManifest& m) { m.manifestSignature.signature = core::base64Encode(bytes + "x"); }},
      {"not Base64", [](TerrainManifest& m) { m.manifestSignature.signature.replace(0, 1, "!"); }},
      {"base64url alphabet",
       [&](TerrainManifest& m) {
         m.manifestSignature.signature = core::base64URLEncode(bytes);
       }},
      {"empty", [](TerrainManifest& m) { m.manifestSignature.signature.clear(); }},
      {"unknown key ID", [](TerrainManifest& m) { m.manifestSignature.keyId = "tavrin-offline-2025"; }},
      {"empty key ID", [](TerrainManifest& m) { m.manifestSignature.keyId.clear(); }},
  };
  for (const auto& [name, change] : cases) {
    auto manifest = base;
    change(manifest);
    EXPECT_EQ(messageOf(verify(manifest)), notTrusted) << name;
  }
  // A table key that is not 32 bytes, or not Base64, is not trusted either.
  auto shortKey = core::base64Encode(core::base64Decode(testKeys().offline.publicKeyBase64)->substr(0, 31));
  for (const auto& key : {shortKey, std::string("not base64!"), std::string()}) {
    EXPECT_EQ(messageOf(verifyTerrainManifestSignatureWith(makeTrustedTerrainKeys(key, key), base)), notTrusted) << key;
  }
}

TEST(TrustedTerrainKeys, HasThreeRowsTwoOfThemSharingAKey) {
  const auto& keys = trustedTerrainKeys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.at("tavrin-offline-2026-v1"), keys.at("tavrin-release-2026-08-v2"));
  EXPECT_NE(keys.at("tavrin-offline-2026-v1"), keys.at("tavrin-release-2026-08"));
  for (const auto& [id, key] : keys) {
    auto raw = core::base64Decode(key);
    ASSERT_TRUE(raw) << id;
    EXPECT_EQ(raw->size(), 32u) << id;
  }
}

// The signed message is written straight from the record; it must equal the canonical JSON of
// the six members as a tree, escapes and all.
TEST(CanonicalMessage, EqualsTheCanonicalJSONOfTheSignedMembers) {
  auto manifest = manifestOver({entry("index.json", "{}"), entry("a<b>&\"c\\é\u2028.bth", "grid")}, 1,
                               "pack <&> \"quoted\" \x01 é");
  boost::json::array files;
  for (const auto& file : manifest.files) {
    files.push_back(boost::json::object{
        {"size_bytes", file.sizeBytes}, {"sha256", file.sha256}, {"path", file.path}, {"asset", file.asset}});
  }
  boost::json::value members = boost::json::object{
      {"total_size_bytes", manifest.totalSizeBytes}, {"terrain_revision", manifest.terrainRevision},
      {"terrain_pack_id", manifest.terrainPackId},   {"schema_version", manifest.schemaVersion},
      {"map_count", manifest.mapCount},              {"files", std::move(files)}};
  EXPECT_EQ(canonicalManifestMessage(manifest).value(), canonicalJSON(members).value());
}

}  // namespace
}  // namespace tavrin::terrain
