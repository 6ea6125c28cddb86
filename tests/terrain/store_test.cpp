/*
 * Drives LocalDataStore from opening a root folder to serving its catalog and objects, and checks
 * how SyncRequests merges requests for a pass. Content is written straight to disk or fed in
 * through beginManifest and updateFile instead of being downloaded, and the outcome is read back
 * through snapshots, state views and readCatalog. Manifests are signed with the same test keys
 * that the injected verifier knows, so altering one after signing makes it fail. Selection and
 * catalog are picked up when the store opens, so tests of restoring write their files first.
 */
#include <cstdlib>

#include "http/client.h"
#include "terrain/store.h"
#include "terrain/terrain_index.h"
#include "support/terrain/terrain_test_support.h"

namespace tavrin::terrain {
namespace {

using testing::entry;
using testing::manifestOver;
using testing::modeOf;
using testing::readFile;
using testing::signedWith;
using testing::TempDir;
using testing::testKeys;
using testing::writeFile;

namespace fs = std::filesystem;

// The .example domain is reserved, so this address passes the HTTPS rule without naming a real
// host.
constexpr const char* manifestURL = "https://terrain.example/downloads/terrain/terrain_manifest.json";

// The client and the verifier are the two dependencies a store insists on. The members given as {}
// stay empty, and a store still opens without them.
StoreDependencies testDependencies() {
  return {std::make_shared<http::Client>(http::ClientOptions{}), verifierFor(testKeys().table), {}, {},
          defaultSpareDiskBytes};
}

core::Result<std::shared_ptr<LocalDataStore>> openStore(const fs::path& root) {
  return newLocalDataStore(root, manifestURL, testDependencies());
}

// A signed pack written straight into a store root: catalog plus content-named objects.
struct StoreContent {
  std::map<std::string, std::string> objects;  // path → bytes
  std::string index;
  TerrainManifest manifest;
  std::string catalog;

  // The order matters because each step is built from the bytes of the one before: object
  // contents, the index naming them, manifest entries for both, the signature over those entries,
  // and last the serialised catalog. Changing a grid's text therefore needs no other edit, while
  // changing a path means editing the index and the path list too.
  StoreContent() {
    objects = {{"m1.bth", "main grid of m1"}, {"m1_hi.bth", "detail of m1"}, {"m2.bth", "main grid of m2"}};
    index = R"({"schema_version":1,"maps":[{"id":"m1","file":"m1.bth","detail_layers":[{"file":"m1_hi.bth"}]},)"
            R"({"id":"m2","file":"m2.bth"}]})";
    std::vector<TerrainManifestFile> files{entry("index.json", index)};
    for (const char* path : {"m1.bth", "m1_hi.bth", "m2.bth"}) files.push_back(entry(path, objects[path]));
    // This fifth entry is signed with the rest, but install writes no object for it. A restored
    // store tracks the other four.
    files.push_back(entry("manifest.json", "listing"));
    manifest = signedWith(manifestOver(files, 2), testKeys().offline);
    catalog = terrainpack::manifestDocument(manifest);
  }

  // Objects are named by the SHA-256 of their own bytes, which is how the store finds them from a
  // manifest entry. Without the index object, the root has a valid catalog but nothing that says
  // which files belong to which map.
  void install(const fs::path& root, bool withIndex = true) const {
    writeFile(root / "terrain-catalog.json", catalog);
    if (withIndex) writeFile(root / "objects" / sha256Hex(index), index);
    for (const auto& [path, bytes] : objects) writeFile(root / "objects" / sha256Hex(bytes), bytes);
  }
};

// Manifest sizes and byte totals are signed 64-bit values, so the unsigned string length is
// converted once here.
std::int64_t sizeOf(const std::string& bytes) { return std::int64_t(bytes.size()); }

TEST(LocalDataStore, NewStoreIsCheckingWithNothingInstalled) {
  TempDir dir;
#ifndef _WIN32
  ::umask(022);
#endif
  auto store = openStore(dir.path() / "root");
  ASSERT_TRUE(store) << store.error().message();
#ifndef _WIN32  // Windows folders take their parent's permissions
  EXPECT_EQ(modeOf(dir.path() / "root"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "root" / "objects"), 0700u);
#endif
  EXPECT_EQ((*store)->stateView().state, "checking");
  auto snapshot = (*store)->catalogSnapshot();
  EXPECT_TRUE(snapshot.revision.empty());
  EXPECT_TRUE(snapshot.files.empty());
  // objectPath only composes the path from the digest; no such object exists in this new store.
  EXPECT_EQ((*store)->objectPath(std::string(64, 'a')), dir.path() / "root" / "objects" / std::string(64, 'a'));
  auto catalog = (*store)->readCatalog();
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().is(core::ErrorKind::notFound));
}

TEST(LocalDataStore, RefusesBadManifestAddressesAndMissingDependencies) {
  TempDir dir;
  const std::pair<const char*, bool> urls[] = {
      {"https://terrain.example/downloads/terrain/terrain_manifest.json", true},
      {"HTTPS://terrain.example/m.json", true},
      {"http://127.0.0.1:8080/m.json", true},
      {"http://127.9.9.9/m.json", true},
      {"http://LocalHost:1/m.json", true},
      {"http://[::1]:9/m.json", true},
      {"http://terrain.example/m.json", false},
      {"http://10.0.0.1/m.json", false},
      {"ftp://127.0.0.1/m.json", false},
      {"file:///tmp/m.json", false},
      {"", false},
      {"terrain.example/m.json", false},
  };
  for (const auto& [url, accepted] : urls) {
    auto store = newLocalDataStore(dir.path(), url, testDependencies());
    EXPECT_EQ(bool(store), accepted) << url;
    if (!accepted && !store) {
      EXPECT_EQ(store.error().message(), "cache manifest URL must use HTTPS or loopback HTTP");
    }
  }
  auto noClient = testDependencies();
  noClient.client.reset();
  auto noVerify = testDependencies();
  noVerify.verify = nullptr;
  // Each copy lacks exactly one dependency, so either one missing is enough for the refusal.
  for (auto dependencies : {noClient, noVerify}) {
    auto store = newLocalDataStore(dir.path(), manifestURL, dependencies);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "cache dependencies are required");
  }
}

TEST(LocalDataStore, DamagedSelectionFileKeepsTheStoreClosed) {
  TempDir dir;
  // Opening fails here, whereas an absent selection file opens as an empty selection. Damage is
  // thus reported and not mistaken for a user who chose nothing.
  for (const char* content : {R"({"schema_version":2,"map_ids":[]})", "{not json"}) {
    writeFile(dir.path() / "terrain-selection.json", content);
    auto store = openStore(dir.path());
    ASSERT_FALSE(store) << content;
    EXPECT_EQ(store.error().message(), "terrain selection is invalid");
  }
  writeFile(dir.path() / "terrain-selection.json", R"({"schema_version":1,"map_ids":["a b"]})");
  EXPECT_EQ(openStore(dir.path()).error().message(), "terrain selection contains an invalid map");
}

TEST(LocalDataStore, RestoresTheVerifiedCatalogAtStart) {
  TempDir dir;
  StoreContent content;
  content.install(dir.path());
  fs::remove(dir.path() / "objects" / sha256Hex(content.objects["m1_hi.bth"]));  // one grid still missing
  // The ID "gone" is valid but appears in no index. Such a leftover must not prevent the store
  // from opening or m1 from being restored.
  writeFile(dir.path() / "terrain-selection.json", R"({"schema_version":1,"map_ids":["m1","gone"]})");

  auto store = openStore(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  // The store is ready even though m1_hi.bth is missing; that gap shows only in the file's own
  // record as "pending".
  EXPECT_EQ((*store)->stateView().state, "ready");
  auto snapshot = (*store)->catalogSnapshot();
  EXPECT_EQ(snapshot.revision, content.manifest.terrainRevision);
  EXPECT_EQ(snapshot.mapCount, 2);
  EXPECT_EQ(snapshot.mapFiles,
            (MapTable{{"m1", {"m1.bth", "m1_hi.bth"}}, {"m2", {"m2.bth"}}}));
  ASSERT_EQ(snapshot.files.size(), 4u) << "manifest.json is never tracked";
  auto record = [&](const char* path) { return snapshot.files.at(path); };
  EXPECT_EQ(record("index.json").state, "cached");
  // No map lists index.json, yet it counts as selected, because the maps cannot be known without
  // it.
  EXPECT_TRUE(record("index.json").selected);
  EXPECT_EQ(record("m1.bth").state, "cached");
  EXPECT_TRUE(record("m1.bth").selected);
  EXPECT_EQ(record("m1_hi.bth").state, "pending");
  EXPECT_EQ(record("m1_hi.bth").cachedBytes, 0);
  EXPECT_TRUE(record("m1_hi.bth").selected);
  EXPECT_EQ(record("m2.bth").state, "cached") << "cached objects of unselected maps stay cached";
  EXPECT_FALSE(record("m2.bth").selected);
  // The total covers the index and the files of selected maps, cached or not: the index size plus
  // 15 bytes for m1.bth and 12 for the missing m1_hi.bth. The 15 bytes of m2.bth are left out
  // although they are on disk.
  EXPECT_EQ(snapshot.totalBytes,
            sizeOf(content.index) + sizeOf(content.objects["m1.bth"]) + sizeOf(content.objects["m1_hi.bth"]));
  EXPECT_EQ((*store)->readCatalog().value(), content.catalog);
  EXPECT_TRUE((*store)->stateView().lastError.empty());
}

TEST(LocalDataStore, AnEditedCatalogIsNeitherRestoredNorServed) {
  TempDir dir;
  StoreContent content;
  content.install(dir.path());
  std::string edited = content.catalog;
  auto at = edited.find("tavrin-terrain-test");
  ASSERT_NE(at, std::string::npos);
  // Changing the case of one letter keeps the JSON well formed, so the refusal comes from the
  // signature check and not from the parser.
  edited[at] = 'T';
  writeFile(dir.path() / "terrain-catalog.json", edited);

  auto store = openStore(dir.path());
  ASSERT_TRUE(store);
  // A catalog that fails verification does not stop the store from opening. It starts as if none
  // were there, while readCatalog still reports the reason.
  EXPECT_EQ((*store)->stateView().state, "checking");
  auto snapshot = (*store)->catalogSnapshot();
  EXPECT_TRUE(snapshot.revision.empty());
  EXPECT_TRUE(snapshot.files.empty());
  EXPECT_TRUE(snapshot.mapFiles.empty());
  auto catalog = (*store)->readCatalog();
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message(), "terrain manifest signature verification failed");
}

TEST(LocalDataStore, WithoutItsIndexTheCatalogRestoresNoMaps) {
  TempDir dir;
  StoreContent content;
  content.install(dir.path(), /*withIndex=*/false);
  auto store = openStore(dir.path()).value();
  // The revision and map count come from the signed catalog and survive, but the file records and
  // map table need the index. The state is therefore "syncing" and not "ready", even with every
  // grid on disk.
  EXPECT_EQ(store->stateView().state, "syncing");
  auto snapshot = store->catalogSnapshot();
  EXPECT_EQ(snapshot.revision, content.manifest.terrainRevision);
  EXPECT_EQ(snapshot.mapCount, 2);
  EXPECT_TRUE(snapshot.files.empty());
  EXPECT_TRUE(snapshot.mapFiles.empty());
  EXPECT_EQ(store->readCatalog().value(), content.catalog) << "the file alone decides what is served";
}

TEST(LocalDataStore, ReadCatalogChecksTheFileOnEveryRead) {
  TempDir dir;
  StoreContent content;
  // The store opens on an empty folder and the catalog file is rewritten afterwards, so a result
  // remembered from opening would fail every case below.
  auto store = openStore(dir.path()).value();
  auto catalog = dir.path() / "terrain-catalog.json";
  auto unsignedManifest = content.manifest;
  unsignedManifest.manifestSignature.keyId = "somebody-else";
  // This manifest was altered after signing, so its signature no longer fits either. Getting the
  // structure message shows that the structure is checked before the signature.
  auto noIndexCount = content.manifest;
  noIndexCount.mapCount = 0;
  const std::pair<std::string, const char*> cases[] = {
      {"", "terrain catalog is unavailable or oversized"},
      {std::string(4'194'305, ' '), "terrain catalog is unavailable or oversized"},
      {"{\"schema_version\":", "terrain catalog is invalid"},
      {R"({"schema_version":1.5})", "terrain catalog is invalid"},
      {terrainpack::manifestDocument(noIndexCount), "terrain manifest structure is invalid"},
      {terrainpack::manifestDocument(unsignedManifest), "terrain manifest signing key is not trusted"},
  };
  for (const auto& [bytes, message] : cases) {
    writeFile(catalog, bytes);
    auto read = store->readCatalog();
    ASSERT_FALSE(read) << message;
    EXPECT_EQ(read.error().message(), message);
  }
  // 4,194,304 bytes is still read: trailing white space keeps the document valid.
  std::string padded = content.catalog + std::string(4'194'304 - content.catalog.size(), ' ');
  writeFile(catalog, padded);
  // The padding comes back too: readCatalog returns the bytes of the file as they are, not a
  // document serialised again.
  EXPECT_EQ(store->readCatalog().value(), padded);
}

TEST(LocalDataStore, PathsSharingAnObjectShowTheSameProgress) {
  TempDir dir;
  auto store = openStore(dir.path()).value();
  auto shared = entry("a.bth", "shared grid");
  // The twin keeps the digest and size and differs only in its path, so both entries point to one
  // object on disk.
  auto twin = shared;
  twin.path = "b.bth";
  auto other = entry("c.bth", "other grid");
  std::vector<TerrainManifestFile> files{entry("index.json", "{}"), shared, twin, other};
  auto manifest = manifestOver(files, 1);
  // The records must exist before updateFile can change them, and beginManifest is what creates
  // them.
  store->beginManifest(files, manifest);

  // Progress reported under one path has to reach the other: 5 of the 11 bytes for b.bth must show
  // for a.bth as well. The later error goes the opposite way, reported for a.bth and read from
  // b.bth.
  store->updateFile("b.bth", 5, "downloading", "");
  auto snapshot = store->catalogSnapshot();
  for (const char* path : {"a.bth", "b.bth"}) {
    EXPECT_EQ(snapshot.files.at(path).state, "downloading") << path;
    EXPECT_EQ(snapshot.files.at(path).cachedBytes, 5) << path;
  }
  EXPECT_EQ(snapshot.files.at("c.bth").state, "not-selected");

  store->updateFile("a.bth", 0, "error", "cache object HTTP 416");
  // A path outside the manifest is ignored, and the known records keep their values.
  store->updateFile("unknown.bth", 9, "cached", "");
  snapshot = store->catalogSnapshot();
  for (const char* path : {"a.bth", "b.bth"}) {
    EXPECT_EQ(snapshot.files.at(path).state, "error") << path;
    EXPECT_EQ(snapshot.files.at(path).err, "cache object HTTP 416") << path;
    EXPECT_EQ(snapshot.files.at(path).cachedBytes, 0) << path;
  }
  EXPECT_EQ(snapshot.files.at("c.bth").state, "not-selected");
}

TEST(LocalDataStore, BeginManifestMarksObjectsOfTheExactSizeCached) {
  TempDir dir;
  auto store = openStore(dir.path()).value();
  auto index = entry("index.json", "{\"maps\":[]}");
  auto present = entry("a.bth", "present grid");
  auto truncated = entry("b.bth", "truncated grid");
  auto absent = entry("c.bth", "absent grid");
  writeFile(store->objectPath(present.sha256), "present grid");
  // Only 9 of the 14 expected bytes are written. The file name is the right digest, so the size is
  // what keeps b.bth from counting as cached.
  writeFile(store->objectPath(truncated.sha256), "truncated");
  std::vector<TerrainManifestFile> files{index, present, truncated, absent};
  store->beginManifest(files, manifestOver(files, 2));

  EXPECT_EQ(store->stateView().state, "syncing");
  auto snapshot = store->catalogSnapshot();
  EXPECT_EQ(snapshot.mapCount, 2);
  // No map is selected, so the total is the index alone, and even the cached a.bth adds nothing.
  EXPECT_EQ(snapshot.totalBytes, index.sizeBytes);
  EXPECT_EQ(snapshot.files.at("index.json").state, "pending");
  EXPECT_TRUE(snapshot.files.at("index.json").selected);
  EXPECT_EQ(snapshot.files.at("a.bth").state, "cached");
  EXPECT_EQ(snapshot.files.at("a.bth").cachedBytes, present.sizeBytes);
  EXPECT_FALSE(snapshot.files.at("a.bth").selected);
  // A file that is neither cached nor wanted is "not-selected"; "pending" is kept for wanted files
  // such as the index.
  EXPECT_EQ(snapshot.files.at("b.bth").state, "not-selected");
  EXPECT_EQ(snapshot.files.at("c.bth").state, "not-selected");
}

// A pass's new manifest is in place while its index still downloads: the last index's maps hold.
TEST(LocalDataStore, SelectedGridsStayServedWhileANewPassReadsItsIndex) {
  TempDir dir;
  StoreContent content;
  content.install(dir.path());
  writeFile(dir.path() / "terrain-selection.json", R"({"schema_version":1,"map_ids":["m1"]})");
  auto store = openStore(dir.path()).value();
  const auto m1 = sha256Hex(content.objects.at("m1.bth"));

  store->beginManifest(cacheableManifestFiles(content.manifest), content.manifest);
  EXPECT_TRUE(store->readObject(m1)) << "a selected map's grid";
  // The bytes of m2.bth are on disk, so this refusal comes from the selection and not from a
  // missing object.
  EXPECT_FALSE(store->readObject(sha256Hex(content.objects.at("m2.bth")))) << "an unselected map's grid";
  auto status = store->status();
  ASSERT_EQ(status.maps.size(), 2u);
  EXPECT_EQ(status.maps[0].id, "m1");
  EXPECT_EQ(status.maps[0].state, "cached");
  EXPECT_TRUE(status.maps[0].selected);
  EXPECT_EQ(status.totalBytes,
            sizeOf(content.index) + sizeOf(content.objects.at("m1.bth")) + sizeOf(content.objects.at("m1_hi.bth")));
  // Removing an object and changing the selection both need the map table, so they too must work
  // from the last index until the new one has been read.
  EXPECT_TRUE(store->removeObject(m1));
  EXPECT_TRUE(store->setSelectedMaps({"m2"}));
}

TEST(LocalDataStore, OpensTheDefaultStoreInTheUserCacheFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the cache folder is the user's LocalAppData, which a test cannot move; the Windows smoke "
                  "test checks the store there";
#else
  TempDir cache;
  const char* previous = std::getenv("XDG_CACHE_HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved = previous ? previous : "";
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  auto store = openDefaultLocalDataStore();
  // The variable is put back before the first ASSERT, which could leave the test early and let
  // later tests inherit a deleted folder. One that was unset before is unset again, not left
  // empty.
  if (previous) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(store) << store.error().message();
  auto root = cache.path() / "Tavrin" / "TavrinTerrain";
  EXPECT_EQ((*store)->root(), root);
  EXPECT_TRUE((*store)->manifestURL().ends_with("/downloads/terrain/terrain_manifest.json"));
  EXPECT_TRUE(fs::is_directory(root / "objects"));
  EXPECT_TRUE(fs::exists(root / "README_请勿删除_DO_NOT_DELETE.txt"));
  EXPECT_EQ((*store)->stateView().state, "checking");
#endif
}

TEST(SyncRequests, ManyRequestsMakeOnePendingPass) {
  SyncRequests requests;
  // offer returns true only when it creates the pending request. The nine calls after it merge
  // into that one and return false.
  EXPECT_TRUE(requests.offer());
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(requests.offer());
  // The deadline is the current time, so neither call really waits. The first returns true by
  // taking the pending request; the second finds nothing left and returns false.
  EXPECT_TRUE(requests.waitUntil(core::Context(), core::SteadyClock::now()));
  EXPECT_FALSE(requests.waitUntil(core::Context(), core::SteadyClock::now()));
  EXPECT_FALSE(requests.tryTake());

  core::CancelSource cancel;
  cancel.cancel();
  requests.offer();
  // Cancellation wins over both the waiting request and the six-hour deadline, so the call returns
  // false at once.
  EXPECT_FALSE(requests.waitUntil(cancel.context(), core::SteadyClock::now() + std::chrono::hours(6)));
  EXPECT_TRUE(requests.tryTake()) << "a cancelled wait leaves the request in place";
}

}  // namespace
}  // namespace tavrin::terrain
