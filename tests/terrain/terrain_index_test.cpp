/*
 * Checks how the terrain index is turned into a table from map id to grid files, and how a store
 * uses that table. The first tests pass index text and a list of signed files straight to
 * checkTerrainIndex, which needs neither disk nor network. The fixture tests then open a store on
 * a temporary folder, place the index object or a selection file there by hand, and call the steps
 * of a pass one by one. Nothing is downloaded, so the manifest address is only a value the store
 * requires.
 */
#include "http/client.h"
#include "terrain/store.h"
#include "terrain/terrain_index.h"
#include "support/terrain/terrain_test_support.h"

namespace tavrin::terrain {
namespace {

using testing::entry;
using testing::manifestOver;
using testing::TempDir;
using testing::testKeys;
using testing::writeFile;

// Four signed grids, "manifest.json" excluded as the store does.
std::vector<TerrainManifestFile> signedFiles() {
  // Each entry is built from its content, which gives sizes of 2, 1, 4, 1 and 1 bytes. The "{}" of
  // index.json is not the text the tests check: checkTerrainIndex does not compare its bytes with
  // that entry.
  return {entry("index.json", "{}"), entry("a.bth", "a"), entry("a_hi.bth", "a_hi"), entry("b.bth", "b"),
          entry("c.bth", "c")};
}

// The maps are pasted in as raw JSON without escaping, so a caller can also pass entries that are
// wrong on purpose.
std::string index(std::string_view maps, int schema = 1) {
  return "{\"schema_version\":" + std::to_string(schema) + ",\"maps\":[" + std::string(maps) + "]}";
}

struct IndexCase {
  const char* name;
  std::string bytes;
  // The count that the manifest would state, given apart from the text so that the two can
  // disagree.
  std::int64_t mapCount;
  const char* message;
};

TEST(TerrainIndex, AppliesEachRuleWithItsMessage) {
  const std::string good = R"({"id":"a","file":"a.bth","detail_layers":[{"file":"a_hi.bth"}]},)"
                           R"({"id":"b","file":"b.bth"},{"id":"c","file":"c.bth","detail_layers":[]})";
  // Several cases name only one map and so leave other grids unused, yet they expect the message
  // of their own rule: the check that every signed grid is used comes after the checks on each
  // entry. In the sub-folder detail case the JSON escape stands for a single backslash, so both
  // kinds of separator are refused.
  const IndexCase cases[] = {
      {"not JSON", "{", 3, "terrain index structure is invalid"},
      {"maps not an array", R"({"schema_version":1,"maps":{}})", 3, "terrain index structure is invalid"},
      {"id not a string", index(R"({"id":1,"file":"a.bth"})"), 1, "terrain index structure is invalid"},
      {"schema version 2", index(good, 2), 3, "terrain index structure is invalid"},
      {"one map fewer than map_count", index(good), 4, "terrain index structure is invalid"},
      {"map id of 97 characters",
       index(R"({"id":")" + std::string(97, 'm') + R"(","file":"a.bth"})"), 1, "terrain index map entry is invalid"},
      {"map id with slash", index(R"({"id":"a/b","file":"a.bth"})"), 1, "terrain index map entry is invalid"},
      {"empty map id", index(R"({"id":"","file":"a.bth"})"), 1, "terrain index map entry is invalid"},
      {"file in a sub-folder", index(R"({"id":"a","file":"x/a.bth"})"), 1, "terrain index map entry is invalid"},
      {"file not a grid", index(R"({"id":"a","file":"index.json"})"), 1, "terrain index map entry is invalid"},
      {"unsigned main file", index(R"({"id":"a","file":"z.bth"})"), 1,
       "terrain index references an unsigned map object"},
      {"duplicate map id", index(R"({"id":"a","file":"a.bth"},{"id":"a","file":"b.bth"})"), 2,
       "terrain index contains a duplicate map id"},
      {"detail in a sub-folder", index(R"({"id":"a","file":"a.bth","detail_layers":[{"file":"x\\a_hi.bth"}]})"), 1,
       "terrain index detail layer is invalid"},
      {"detail not a grid", index(R"({"id":"a","file":"a.bth","detail_layers":[{"file":"a_hi.txt"}]})"), 1,
       "terrain index detail layer is invalid"},
      {"unsigned detail", index(R"({"id":"a","file":"a.bth","detail_layers":[{"file":"z.bth"}]})"), 1,
       "terrain index references an unsigned map object"},
      {"detail repeats its own main file",
       index(R"({"id":"a","file":"a.bth","detail_layers":[{"file":"a.bth"}]})"), 1,
       "terrain index contains a duplicate map file"},
      {"main file of one map is detail of another",
       index(R"({"id":"a","file":"a.bth","detail_layers":[{"file":"b.bth"}]},{"id":"b","file":"b.bth"})"), 2,
       "terrain index contains a duplicate map file"},
      {"one grid used by no map", index(R"({"id":"a","file":"a.bth","detail_layers":[{"file":"a_hi.bth"}]},)"
                                        R"({"id":"b","file":"b.bth"})"),
       2, "terrain index does not close over the signed map objects"},
  };
  for (const auto& c : cases) {
    auto table = checkTerrainIndex(c.bytes, c.mapCount, signedFiles());
    ASSERT_FALSE(table) << c.name;
    EXPECT_EQ(table.error().message(), c.message) << c.name;
  }
}

// The main file comes first and the detail layers follow in index order, unsorted: map a gives
// a_hi.bth, c.bth, a.bth. File names do not decide the role, and the unknown field "extra" is
// ignored.
TEST(TerrainIndex, BuildsTheMapTableMainFileFirst) {
  auto table = checkTerrainIndex(
      index(R"({"id":"b","file":"b.bth","extra":1},{"id":"a","file":"a_hi.bth","detail_layers":[{"file":"c.bth"},)"
            R"({"file":"a.bth"}]})"),
      2, signedFiles());
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, (MapTable{{"a", {"a_hi.bth", "c.bth", "a.bth"}}, {"b", {"b.bth"}}}));
}

TEST(TerrainIndex, CacheableFilesLeaveOutTheManifestListing) {
  auto manifest = manifestOver({entry("manifest.json", "m"), entry("index.json", "{}"), entry("a.bth", "a")}, 1);
  auto files = cacheableManifestFiles(manifest);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "index.json");
  // The result points into the vector that was passed in, so it is valid only while that vector
  // lives and is not resized.
  EXPECT_EQ(manifestFileByPath(files, "a.bth"), &files[1]);
  EXPECT_EQ(manifestFileByPath(files, "manifest.json"), nullptr);
}

class StoreIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two empty braces leave the clock and the free-space function unset.
    store_ = newLocalDataStore(dir_.path(), "https://terrain.example/m.json",
                               {std::make_shared<http::Client>(http::ClientOptions{}), verifierFor(testKeys().table), {}, {}, defaultSpareDiskBytes})
                 .value();
  }
  TempDir dir_;
  std::shared_ptr<LocalDataStore> store_;
};

TEST_F(StoreIndexTest, IndexObjectMustMatchItsDigestOnDisk) {
  std::string bytes = index(R"({"id":"a","file":"a.bth"})");
  auto files = std::vector<TerrainManifestFile>{entry("index.json", bytes), entry("a.bth", "a")};
  const auto& indexEntry = files[0];

  auto missing = store_->readVerifiedTerrainIndex(indexEntry, 1, files);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("terrain index verification failed\nopen ")) << missing.error().message();

  std::string altered = bytes;
  // The text ends in "]}", so this overwrites the closing bracket and keeps the length. The result
  // is both a wrong digest and broken JSON; the expected message shows that the digest is checked
  // before the text is parsed.
  altered[altered.size() - 2] = ' ';
  writeFile(store_->objectPath(indexEntry.sha256), altered);
  auto wrong = store_->readVerifiedTerrainIndex(indexEntry, 1, files);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "terrain index verification failed");

  writeFile(store_->objectPath(indexEntry.sha256), bytes);
  auto table = store_->readVerifiedTerrainIndex(indexEntry, 1, files);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->at("a"), std::vector<std::string>{"a.bth"});
}

TEST_F(StoreIndexTest, ApplyingTheIndexSelectsTheGridsOfSelectedMaps) {
  auto files = signedFiles();
  // A selection naming a map that the index does not know matches nothing.
  writeFile(dir_.path() / "terrain-selection.json", R"({"schema_version":1,"map_ids":["a","gone"]})");
  // A second store on the same folder is needed because the one from SetUp was opened before the
  // selection file existed.
  auto reopened = newLocalDataStore(dir_.path(), "https://terrain.example/m.json",
                                    {std::make_shared<http::Client>(http::ClientOptions{}),
                                     verifierFor(testKeys().table), {}, {}, defaultSpareDiskBytes})
                      .value();
  reopened->beginManifest(files, manifestOver(files, 2));
  // Plants an error before the maps are known, so that applying the index has something to clear
  // on a grid that turns out not to be selected.
  reopened->updateFile("c.bth", 0, "error", "cache object HTTP 500");
  reopened->applyTerrainIndex(MapTable{{"a", {"a.bth", "a_hi.bth"}}, {"b", {"b.bth", "c.bth"}}});

  auto snapshot = reopened->catalogSnapshot();
  EXPECT_EQ(snapshot.mapCount, 2);
  EXPECT_EQ(snapshot.totalBytes, 2 + 1 + 4);  // "{}", "a", "a_hi"
  EXPECT_EQ(snapshot.files.at("a.bth").state, "pending");
  EXPECT_TRUE(snapshot.files.at("a_hi.bth").selected);
  EXPECT_FALSE(snapshot.files.at("b.bth").selected);
  EXPECT_EQ(snapshot.files.at("c.bth").state, "not-selected");
  EXPECT_TRUE(snapshot.files.at("c.bth").err.empty()) << "an unwanted object carries no error";
  EXPECT_TRUE(snapshot.files.at("index.json").selected);
}

}  // namespace
}  // namespace tavrin::terrain
