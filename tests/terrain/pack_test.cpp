#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "http/client.h"
#include "terrain/store.h"
#include "support/terrain/terrain_test_support.h"

namespace tavrin::terrain {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::testKeys;
using testing::writeFile;

namespace fs = std::filesystem;

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(grids() / "normandy.bth", std::string(200'000, 'n'));
    writeFile(grids() / "normandy_hi.bth", "normandy detail");
    writeFile(grids() / "sinai.bth", "sinai grid");
    writeFile(grids() / "twin.bth", "sinai grid");  // same bytes, one object
    writeFile(grids() / "readme.txt", "not a grid");
    writeFile(mapList(), "# id main [details]\navg_normandy normandy.bth normandy_hi.bth\n\navg_sinai sinai.bth twin.bth\n");
  }

  fs::path grids() const { return dir_.path() / "grids"; }
  fs::path mapList() const { return dir_.path() / "maps.txt"; }
  fs::path pack() const { return dir_.path() / "pack"; }

  core::Result<TerrainManifest> build(const terrainpack::KeyPair& key, std::string keyId = "tavrin-offline-2026-v1") {
    return terrainpack::buildPack({grids(), mapList(), pack(), "tavrin-terrain-2026.1", std::move(keyId),
                                   key.privateKeyPEM});
  }

  // Lays the pack out as the Bridge's store keeps it and opens a store on it.
  std::shared_ptr<LocalDataStore> storeFromPack(const TerrainManifest& manifest) {
    fs::path root = dir_.path() / "store";
    writeFile(root / "terrain-catalog.json", readFile(pack() / "terrain_manifest.json"));
    for (const auto& file : manifest.files) {
      writeFile(root / "objects" / file.sha256, readFile(pack() / "objects" / file.asset));
    }
    writeFile(root / "terrain-selection.json", R"({"schema_version":1,"map_ids":["avg_sinai"]})");
    return newLocalDataStore(root, "https://terrain.example/downloads/terrain/terrain_manifest.json",
                             {std::make_shared<http::Client>(http::ClientOptions{}), verifierFor(testKeys().table), {}, {},
                              defaultSpareDiskBytes})
        .value();
  }

  TempDir dir_;
};

TEST_F(PackTest, BuiltPackVerifiesInTheBridgesOwnCode) {
  auto manifest = build(testKeys().offline);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->mapCount, 2);
  ASSERT_EQ(manifest->files.size(), 5u);
  EXPECT_EQ(manifest->files[0].path, "index.json");
  EXPECT_EQ(manifest->files[3].sha256, manifest->files[4].sha256) << "equal bytes share one object";
  EXPECT_TRUE(validSHA256(manifest->terrainRevision));
  EXPECT_TRUE(terrainpack::verifyPack(pack(), testKeys().table));

  auto store = storeFromPack(*manifest);
  EXPECT_EQ(store->stateView().state, "ready");
  auto snapshot = store->catalogSnapshot();
  EXPECT_EQ(snapshot.revision, manifest->terrainRevision);
  EXPECT_EQ(snapshot.mapFiles, (MapTable{{"avg_normandy", {"normandy.bth", "normandy_hi.bth"}},
                                         {"avg_sinai", {"sinai.bth", "twin.bth"}}}));
  EXPECT_TRUE(snapshot.files.at("twin.bth").selected);
  EXPECT_EQ(snapshot.files.at("twin.bth").state, "cached");
  EXPECT_EQ(store->readCatalog().value(), readFile(pack() / "terrain_manifest.json"));

  // The same content builds the same revision.
  auto again = build(testKeys().offline);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->terrainRevision, manifest->terrainRevision);
}

TEST_F(PackTest, PackSignedByAnUnknownKeyIsRefused) {
  auto stranger = terrainpack::generateKeyPair().value();
  auto manifest = build(stranger);
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto checked = terrainpack::verifyPack(pack(), testKeys().table);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "terrain manifest signature verification failed");

  auto store = storeFromPack(*manifest);
  EXPECT_EQ(store->stateView().state, "checking");
  EXPECT_TRUE(store->catalogSnapshot().mapFiles.empty());
  EXPECT_EQ(store->readCatalog().error().message(), "terrain manifest signature verification failed");

  ASSERT_TRUE(build(stranger, "tavrin-stranger-1"));
  EXPECT_EQ(terrainpack::verifyPack(pack(), testKeys().table).error().message(),
            "terrain manifest signing key is not trusted");
}

TEST_F(PackTest, DamagedPackObjectFailsTheCheck) {
  auto manifest = build(testKeys().release, "tavrin-release-2026-08");
  ASSERT_TRUE(manifest);
  writeFile(pack() / "objects" / manifest->files[1].asset, std::string(200'000, 'm'));
  auto checked = terrainpack::verifyPack(pack(), testKeys().table);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "pack object does not match the manifest: " + manifest->files[1].asset);
}

TEST_F(PackTest, EveryGridMustBelongToExactlyOneMap) {
  writeFile(grids() / "orphan.bth", "orphan");
  auto orphan = build(testKeys().offline);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "grid file belongs to no map: orphan.bth");
  fs::remove(grids() / "orphan.bth");

  writeFile(mapList(), "a normandy.bth normandy_hi.bth\nb sinai.bth twin.bth normandy.bth\n");
  auto twice = build(testKeys().offline);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "map list names a grid twice: normandy.bth");
}

// The executable, as an operator runs it.
class PackToolTest : public PackTest {
 protected:
  static fs::path tool() {
    const char* buildDir = std::getenv("TAVRIN_BUILD_DIR");
    return fs::path(buildDir ? buildDir : ".") / "tools" / "terrain-pack" / "tavrin-terrain-pack";
  }

  // Runs the tool with arguments that hold no shell characters; returns (exit status, stdout).
  std::pair<int, std::string> run(const std::string& arguments) {
    std::string command = tool().string() + " " + arguments + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
};

TEST_F(PackToolTest, GeneratesKeysBuildsAndVerifiesAPack) {
  if (!fs::exists(tool())) GTEST_SKIP() << "tool not built at " << tool();
  auto key = dir_.path() / "offline.pem";
  auto [status, publicKey] = run("keygen --private-key " + key.string());
  ASSERT_EQ(status, 0);
  ASSERT_EQ(publicKey.size(), 45u) << publicKey;  // 44 characters and a line feed
  publicKey.pop_back();
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_TRUE(readFile(key).starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(terrainpack::publicKeyOf(readFile(key)).value(), publicKey);
  EXPECT_EQ(run("keygen --private-key " + key.string()).first, 1) << "an existing key is never overwritten";

  EXPECT_EQ(run("build --grids " + grids().string() + " --maps " + mapList().string() + " --out " + pack().string() +
                " --pack-id p1 --key-id tavrin-release-2026-08 --private-key " + key.string())
                .first,
            0);
  EXPECT_EQ(run("verify --pack " + pack().string() + " --key-id tavrin-release-2026-08 --public-key " + publicKey),
            (std::pair<int, std::string>{0, "pack verified\n"}));
  EXPECT_EQ(run("verify --pack " + pack().string() + " --key-id tavrin-release-2026-08 --public-key " +
                testKeys().release.publicKeyBase64)
                .first,
            1);
  EXPECT_EQ(run("build --grids " + grids().string()).first, 2);
}

}  // namespace
}  // namespace tavrin::terrain
