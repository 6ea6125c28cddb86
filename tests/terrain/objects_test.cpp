// The object operations of the store: which digests are reachable, uploads hashed while written
// and bounded, removal and the pass it asks for.
#include <gtest/gtest.h>

#include "support/terrain/cache_test_support.h"
#include "terrain/store_files.h"

namespace tavrin::terrain::testing {
namespace {

class ObjectsTest : public ::testing::Test {
 protected:
  ObjectsTest() {
    pack_ = buildPack({{"alpha", {{"alpha.bth", "alpha grid"}}}, {"bravo", {{"bravo.bth", "bravo grid"}}}});
    server_.setPack(pack_);
    fs::create_directories(root());
    // Both maps are fetched, then only alpha stays selected.
    EXPECT_TRUE(saveTerrainSelection(root() / terrainSelectionName, {"alpha", "bravo"}));
    store_ = openStore(root(), server_.manifestURL());
    store_->syncOnce(core::Context());
    EXPECT_TRUE(store_->setSelectedMaps({"alpha"}));
    store_->takeSyncRequest();
  }
  fs::path root() const { return dir_.path() / "TavrinTerrain"; }
  const TerrainManifestFile& file(std::string_view path) const { return pack_.file(path); }
  std::string readAll(ObjectFile& object) {
    std::string bytes;
    char buffer[7];
    while (auto count = *object.read(buffer, sizeof buffer)) bytes.append(buffer, count);
    return bytes;
  }

  TempDir dir_;
  FakeUpdateServer server_;
  Pack pack_;
  std::shared_ptr<LocalDataStore> store_;
};

TEST_F(ObjectsTest, OnlyWantedDigestsAreReachable) {
  const auto& grid = file("alpha.bth");
  EXPECT_TRUE(store_->allowsDigest(grid.sha256));
  EXPECT_TRUE(store_->allowsDigest(file("index.json").sha256));
  EXPECT_FALSE(store_->allowsDigest(file("bravo.bth").sha256));  // on disk, but not selected
  EXPECT_FALSE(store_->allowsDigest(file("manifest.json").sha256));
  EXPECT_FALSE(store_->allowsDigest(sha256Hex("unknown")));

  auto object = store_->readObject(grid.sha256);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size(), grid.sizeBytes);
  EXPECT_EQ(readAll(*object), "alpha grid");

  ASSERT_TRUE(fs::exists(store_->objectPath(file("bravo.bth").sha256)));
  for (const std::string& digest : {file("bravo.bth").sha256, sha256Hex("unknown"), std::string("ABC")}) {
    auto refused = store_->readObject(digest);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(core::ErrorKind::notFound));
  }
}

TEST_F(ObjectsTest, MissingFileOfAnAllowedDigestIsNotFound) {
  fs::remove(store_->objectPath(file("alpha.bth").sha256));
  auto object = store_->readObject(file("alpha.bth").sha256);
  ASSERT_FALSE(object);
  EXPECT_TRUE(object.error().is(core::ErrorKind::notFound));
}

TEST_F(ObjectsTest, UploadIsMovedIntoPlaceOnlyWhenItsDigestMatches) {
  const auto& grid = file("alpha.bth");
  fs::remove(store_->objectPath(grid.sha256));
  struct Case {
    std::string digest;
    std::string body;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {grid.sha256, "alpha grid, altered", "cache object verification failed"},
           {grid.sha256, "", "cache object verification failed"},
           {file("bravo.bth").sha256, "bravo grid", "cache digest is invalid"},
           {grid.sha256, "alpha grid", ""},
       }) {
    http::StringBodyReader body(c.body);
    auto put = store_->putObject(core::Context(), c.digest, body);
    if (c.error.empty()) {
      EXPECT_TRUE(put) << put.error().message();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message(), c.error);
    }
    EXPECT_TRUE(uploadFilesIn(root() / "objects").empty());
  }
  EXPECT_EQ(readFile(store_->objectPath(grid.sha256)), "alpha grid");
}

TEST_F(ObjectsTest, UploadOfAnEndedRequestIsNotKept) {
  const auto& grid = file("alpha.bth");
  fs::remove(store_->objectPath(grid.sha256));
  core::CancelSource request;
  request.cancel();
  http::StringBodyReader body("alpha grid");
  auto put = store_->putObject(request.context(), grid.sha256, body);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "context canceled");
  EXPECT_FALSE(fs::exists(store_->objectPath(grid.sha256)));
  EXPECT_TRUE(uploadFilesIn(root() / "objects").empty());
}

TEST_F(ObjectsTest, UploadOneByteOverTheLargestObjectIsRefused) {
  // The digest of the first 268,435,456 bytes is allowed, yet the stream goes on by one byte.
  const auto& huge = largestGeneratedGrid();
  Pack pack = buildPack({{"alpha", {{"alpha.bth", "alpha grid"}}}}, "huge pack", {{"huge", huge}});
  server_.setPack(pack);
  store_->syncOnce(core::Context());
  ASSERT_TRUE(store_->setSelectedMaps({"huge"}));
  ASSERT_TRUE(store_->allowsDigest(huge.sha256));

  GeneratedBody body(268'435'457);
  auto put = store_->putObject(core::Context(), huge.sha256, body);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "cache object verification failed");
  EXPECT_FALSE(fs::exists(store_->objectPath(huge.sha256)));
  EXPECT_TRUE(uploadFilesIn(root() / "objects").empty());
}

TEST_F(ObjectsTest, RemovingASelectedObjectAsksForAPass) {
  const auto& grid = file("alpha.bth");
  ASSERT_TRUE(store_->removeObject(grid.sha256));
  EXPECT_FALSE(fs::exists(store_->objectPath(grid.sha256)));
  EXPECT_TRUE(store_->takeSyncRequest());
  auto alpha = mapStatus(store_->status(), "alpha");
  EXPECT_EQ(alpha->state, "pending");
  EXPECT_EQ(alpha->cachedBytes, 0);

  // Already gone: still fine.
  EXPECT_TRUE(store_->removeObject(grid.sha256));
  // Not wanted, though on disk: looks absent and stays.
  auto refused = store_->removeObject(file("bravo.bth").sha256);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(core::ErrorKind::notFound));
  EXPECT_TRUE(fs::exists(store_->objectPath(file("bravo.bth").sha256)));
}

}  // namespace
}  // namespace tavrin::terrain::testing
