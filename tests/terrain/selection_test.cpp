// Map selection, the wanted flags it implies, the wake-up of synchronisation, map aggregation
// and the status document.
#include <gtest/gtest.h>

#include "support/terrain/cache_test_support.h"
#include "terrain/cache_status.h"
#include "terrain/store_files.h"

namespace tavrin::terrain::testing {
namespace {

class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() {
    pack_ = buildPack({{"alpha", {{"alpha.bth", "alpha grid"}, {"alpha_detail.bth", "alpha detail"}}},
                       {"bravo", {{"bravo.bth", "bravo grid"}}}});
    server_.setPack(pack_);
  }
  fs::path root() const { return dir_.path() / "TavrinTerrain"; }
  std::string selectionFile() const { return readFile(root() / terrainSelectionName); }
  std::shared_ptr<LocalDataStore> installed() {
    auto store = openStore(root(), server_.manifestURL());
    store->syncOnce(core::Context());
    store->takeSyncRequest();
    return store;
  }

  TempDir dir_;
  FakeUpdateServer server_;
  Pack pack_;
};

TEST_F(SelectionTest, EveryChangeFailsBeforeAManifestIsInstalled) {
  auto store = openStore(root(), server_.manifestURL());
  for (const auto& result :
       {store->setSelectedMaps({"alpha"}), store->setSelectedMaps({}), store->requestMap("alpha")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "terrain manifest is not ready");
  }
  EXPECT_FALSE(fs::exists(root() / terrainSelectionName));
  EXPECT_FALSE(store->takeSyncRequest());
}

TEST_F(SelectionTest, RefusedListsChangeNothing) {
  auto store = installed();
  ASSERT_TRUE(store->setSelectedMaps({"alpha"}));
  store->takeSyncRequest();
  const std::string before = selectionFile();
  const std::string longest(96, 'm');
  const std::string tooLong(97, 'm');
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"bravo", "nope"}, "terrain map is not in the signed manifest: nope"},
           {{"bad id"}, "terrain map id is invalid: bad id"},
           {{tooLong}, "terrain map id is invalid: " + tooLong},
           {{""}, "terrain map id is invalid: "},
           {{longest}, "terrain map is not in the signed manifest: " + longest},
       }) {
    auto result = store->setSelectedMaps(c.ids);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(selectionFile(), before);
  EXPECT_TRUE(mapStatus(store->status(), "alpha")->selected);
  EXPECT_FALSE(mapStatus(store->status(), "bravo")->selected);
  EXPECT_FALSE(store->takeSyncRequest());
}

TEST_F(SelectionTest, EmptySelectionIsWrittenAndStillWakesSynchronisation) {
  auto store = installed();
  ASSERT_TRUE(store->setSelectedMaps({"alpha"}));
  EXPECT_TRUE(store->takeSyncRequest());
  EXPECT_EQ(store->status().totalBytes, pack_.file("index.json").sizeBytes + 22);

  ASSERT_TRUE(store->setSelectedMaps({}));
  EXPECT_EQ(selectionFile(), R"({"schema_version":1,"map_ids":[]})");
  EXPECT_TRUE(store->takeSyncRequest());
  auto status = store->status();
  EXPECT_EQ(status.selectedMapCount, 0);
  EXPECT_EQ(status.totalBytes, pack_.file("index.json").sizeBytes);
}

TEST_F(SelectionTest, RequestingACachedMapSelectsItWithoutAPass) {
  auto store = installed();
  ASSERT_TRUE(store->setSelectedMaps({"alpha"}));
  store->syncOnce(core::Context());
  ASSERT_TRUE(store->setSelectedMaps({}));
  store->takeSyncRequest();
  ASSERT_EQ(mapStatus(store->status(), "alpha")->state, "cached");  // still on disk

  ASSERT_TRUE(store->requestMap("alpha"));
  EXPECT_FALSE(store->takeSyncRequest());
  EXPECT_TRUE(mapStatus(store->status(), "alpha")->selected);

  ASSERT_TRUE(store->requestMap("bravo"));
  EXPECT_TRUE(store->takeSyncRequest());
  EXPECT_EQ(selectionFile(), R"({"schema_version":1,"map_ids":["alpha","bravo"]})");
}

TEST_F(SelectionTest, ReplacingTheSelectionClearsAPriorityMapItDrops) {
  auto store = installed();
  ASSERT_TRUE(store->requestMap("alpha"));
  ASSERT_TRUE(store->requestMap("bravo"));
  const auto files = cacheableManifestFiles(pack_.manifest);
  auto firstPick = [&] {
    std::set<std::string, std::less<>> claimed;
    return store->nextDownload(files, claimed)->path;
  };
  EXPECT_EQ(firstPick(), "bravo.bth");
  ASSERT_TRUE(store->setSelectedMaps({"alpha", "bravo"}));  // keeps bravo: still selected
  EXPECT_EQ(firstPick(), "bravo.bth");

  ASSERT_TRUE(store->setSelectedMaps({"alpha"}));
  EXPECT_FALSE(mapStatus(store->status(), "bravo")->selected);
  ASSERT_TRUE(store->setSelectedMaps({"alpha", "bravo"}));
  EXPECT_EQ(firstPick(), "index.json");  // no priority any more
}

TEST_F(SelectionTest, MergeKeepsUnknownSavedIDsAndReplaceDropsThem) {
  fs::create_directories(root());
  ASSERT_TRUE(saveTerrainSelection(root() / terrainSelectionName, {"ghost"}));
  auto store = installed();
  ASSERT_TRUE(store->requestMap("alpha"));
  EXPECT_EQ(selectionFile(), R"({"schema_version":1,"map_ids":["alpha","ghost"]})");
  ASSERT_TRUE(store->setSelectedMaps({"bravo"}));
  EXPECT_EQ(selectionFile(), R"({"schema_version":1,"map_ids":["bravo"]})");
}

CacheFileProgress record(std::string path, std::int64_t size, std::int64_t cached, std::string state, bool selected,
                         std::string err = "") {
  return {{path, "", "", size}, cached, std::move(state), std::move(err), selected};
}

struct AggregateCase {
  std::string name;
  std::vector<CacheFileProgress> records;
  std::vector<std::string> paths;
  std::string state;
  std::string error;
  std::int64_t cachedBytes;
  std::int64_t totalBytes;
  bool selected;
};

class AggregateCases : public ::testing::TestWithParam<AggregateCase> {};

TEST_P(AggregateCases, StateAndTotals) {
  const auto& c = GetParam();
  FileTable files;
  for (const auto& r : c.records) files[r.file.path] = r;
  auto map = aggregateMapStatus("m", c.paths, files);
  EXPECT_EQ(map.id, "m");
  EXPECT_EQ(map.state, c.state);
  EXPECT_EQ(map.error, c.error);
  EXPECT_EQ(map.cachedBytes, c.cachedBytes);
  EXPECT_EQ(map.totalBytes, c.totalBytes);
  EXPECT_EQ(map.selected, c.selected);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, AggregateCases,
    ::testing::Values(AggregateCase{"ErrorWinsOverDownloading",
                                    {record("a", 10, 0, "downloading", true),
                                     record("b", 10, 0, "error", true, "first"),
                                     record("c", 10, 0, "error", true, "second")},
                                    {"a", "b", "c"},
                                    "error",
                                    "first",
                                    0,
                                    30,
                                    true},
                      AggregateCase{"AllPendingIsPending",
                                    {record("a", 10, 0, "pending", true), record("b", 20, 0, "pending", true)},
                                    {"a", "b"},
                                    "pending",
                                    "",
                                    0,
                                    30,
                                    true},
                      AggregateCase{"DeselectedPartlyCachedIsNotSelected",
                                    {record("a", 10, 10, "cached", false), record("b", 20, 0, "not-selected", false)},
                                    {"a", "b"},
                                    "not-selected",
                                    "",
                                    10,
                                    30,
                                    false},
                      AggregateCase{"AllCachedIsCachedEvenWhenDeselected",
                                    {record("a", 10, 10, "cached", false), record("b", 20, 20, "cached", false)},
                                    {"a", "b"},
                                    "cached",
                                    "",
                                    30,
                                    30,
                                    false},
                      AggregateCase{"DownloadingCountsBytesSoFar",
                                    {record("a", 10, 10, "cached", true), record("b", 20, 5, "downloading", true)},
                                    {"a", "b"},
                                    "downloading",
                                    "",
                                    15,
                                    30,
                                    true},
                      AggregateCase{"CachedBytesNeverExceedTheSize",
                                    {record("a", 10, 500, "downloading", true)},
                                    {"a"},
                                    "downloading",
                                    "",
                                    10,
                                    10,
                                    true},
                      AggregateCase{"MissingRecordIsNotCached",
                                    {record("a", 10, 10, "cached", true)},
                                    {"a", "gone"},
                                    "pending",
                                    "",
                                    10,
                                    10,
                                    true},
                      AggregateCase{"EmptyListIsNotSelected", {}, {}, "not-selected", "", 0, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(SelectionTest, StatusOfANewStoreLeavesOutEmptyMembers) {
  auto store = openStore(root(), server_.manifestURL());
  EXPECT_EQ(cacheStatusJSON(store->status()),
            R"({"supports_map_priority":true,"schema_version":1,"state":"checking","map_count":0,)"
            R"("cached_map_count":0,"selected_map_count":0,"selected_cached_map_count":0,"object_count":0,)"
            R"("cached_object_count":0,"total_bytes":0,"cached_bytes":0,"maps":[]})"
            "\n");
}

TEST_F(SelectionTest, StatusDocumentOfASmallPackByteForByte) {
  fs::create_directories(root());
  ASSERT_TRUE(saveTerrainSelection(root() / terrainSelectionName, {"bravo"}));
  server_.setObjectBehaviour(pack_.file("bravo.bth").asset, answering(404));
  auto store = installed();
  const auto index = pack_.file("index.json").sizeBytes;
  EXPECT_EQ(cacheStatusJSON(store->status()),
            R"({"supports_map_priority":true,"schema_version":1,"state":"degraded","revision":")" +
                pack_.manifest.terrainRevision +
                R"(","map_count":2,"cached_map_count":0,"selected_map_count":1,"selected_cached_map_count":0,)"
                R"("object_count":4,"cached_object_count":1,"total_bytes":)" +
                std::to_string(index + 10) + R"(,"cached_bytes":)" + std::to_string(index) +
                R"(,"maps":[{"id":"alpha","state":"not-selected","cached_bytes":0,"total_bytes":22,"selected":false},)"
                R"({"id":"bravo","state":"error","cached_bytes":0,"total_bytes":10,"error":"cache object HTTP 404",)"
                R"("selected":true}],"last_checked_at":"2026-12-11T14:40:00Z","error":"部分资源尚未完成缓存"})"
                "\n");
}

TEST(CacheStatusJSON, StringsAreHTMLSafe) {
  LocalCacheStatus status;
  status.state = "degraded";
  status.error = "a<b>&c";
  EXPECT_NE(cacheStatusJSON(status).find(R"("error":"a\u003cb\u003e\u0026c")"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::terrain::testing
