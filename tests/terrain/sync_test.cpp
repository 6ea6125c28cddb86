// Synchronisation against a fake update server on loopback: what a pass fetches, how a download
// resumes or fails, how passes are scheduled and what a failed or cancelled pass leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/terrain/cache_test_support.h"
#include "terrain/store_files.h"

namespace tavrin::terrain::testing {
namespace {

// Deterministic content that differs from seed to seed.
std::string content(char seed, std::size_t size) {
  // The multiplier 31 is odd, so the low byte runs through all 256 values before it repeats, and
  // the i >> 9 term moves the pattern on by one every 512 bytes: content('a', n) has 'a' at offset
  // 0 and 'b' at offset 512. Bytes resumed at a wrong offset therefore tend to show up in a
  // comparison. With the same seed, a shorter content is a prefix of a longer one.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  return bytes;
}

// An unfinished download sits beside its object and is named by digest, not by manifest path, so a
// test needs an open store before it can plant or inspect one.
std::string partOf(const LocalDataStore& store, const TerrainManifestFile& file) {
  return store.objectPath(file.sha256).string() + ".part";
}

// Each test, and each parameter of a parameterised one, runs in a new fixture and so has its own
// folder and its own server. A store held by a local in a test body is released before these
// members are destroyed.
class SyncTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "TavrinTerrain"; }
  std::shared_ptr<LocalDataStore> open() { return openStore(root(), server_.manifestURL()); }
  // Writes the selection file straight to disk, so it has to run before open() for the new store
  // to start with that selection; setSelectedMaps changes a store that is already open. A failed
  // ASSERT here returns from select() alone, and the calling test goes on.
  void select(const std::vector<std::string>& ids) {
    fs::create_directories(root());
    ASSERT_TRUE(saveTerrainSelection(root() / terrainSelectionName, ids));
  }

  TempDir dir_;
  FakeUpdateServer server_;
  // Nothing cancels this context, so a syncOnce given it runs to its own end; the tests of
  // shutdown use a CancelSource instead.
  core::Context background_;
};

// With the index this makes five cacheable files. The map sizes differ, so a byte total tells
// which maps were counted: alpha adds 301,000, bravo 2,000 and charlie 3,000.
Pack threeMaps() {
  return buildPack({{"alpha", {{"alpha.bth", content('a', 300'000)}, {"alpha_detail.bth", content('d', 1000)}}},
                    {"bravo", {{"bravo.bth", content('b', 2000)}}},
                    {"charlie", {{"charlie.bth", content('c', 3000)}}}});
}

TEST_F(SyncTest, FreshStoreFetchesMetadataAndSelectedGridsOnly) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  select({"alpha"});
  auto store = open();
  store->syncOnce(background_);

  auto status = store->status();
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.revision, pack.manifest.terrainRevision);
  EXPECT_EQ(mapStatus(status, "alpha")->state, "cached");
  EXPECT_EQ(mapStatus(status, "bravo")->state, "not-selected");
  // The index counts towards the total whatever is selected; alpha adds 300,000 + 1,000 bytes, and
  // the two unselected maps add nothing.
  EXPECT_EQ(status.totalBytes, pack.file("index.json").sizeBytes + 301'000);
  EXPECT_EQ(status.cachedBytes, status.totalBytes);
  // A set compares which paths were requested, not how often or in which order. The missing bravo
  // and charlie objects show that unselected grids are not downloaded.
  std::set<std::string> fetched;
  for (const auto& hit : server_.hits()) fetched.insert(hit.path);
  EXPECT_EQ(fetched, (std::set<std::string>{
                         "/downloads/terrain/terrain_manifest.json",
                         "/downloads/terrain/objects/" + pack.file("index.json").asset,
                         "/downloads/terrain/objects/" + pack.file("alpha.bth").asset,
                         "/downloads/terrain/objects/" + pack.file("alpha_detail.bth").asset,
                     }));
  EXPECT_EQ(readFile(store->objectPath(pack.file("alpha.bth").sha256)), pack.objects[pack.file("alpha.bth").asset]);
  EXPECT_EQ(readFile(root() / terrainCatalogName), pack.manifestBytes);

  // Switching to another map fetches it; the old map's grids stay on disk as "cached" but leave
  // the byte totals.
  ASSERT_TRUE(store->setSelectedMaps({"bravo"}));
  store->syncOnce(background_);
  status = store->status();
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(mapStatus(status, "bravo")->state, "cached");
  EXPECT_EQ(mapStatus(status, "alpha")->state, "cached");
  EXPECT_FALSE(mapStatus(status, "alpha")->selected);
  EXPECT_EQ(status.totalBytes, pack.file("index.json").sizeBytes + 2000);
  // The index, both alpha grids and bravo: unlike the byte totals, this count includes unselected
  // objects that are on disk.
  EXPECT_EQ(status.cachedObjectCount, 4);
  EXPECT_TRUE(fs::exists(store->objectPath(pack.file("alpha.bth").sha256)));
}

// One object of 300,000 bytes, met with a ".part" file and a server behaviour.
struct DownloadCase {
  std::string name;
  std::optional<std::string> part;  // content of the ".part" file before the pass
  // A default value leaves the server answering normally, which includes honouring a range
  // request.
  ObjectBehaviour behaviour;
  // The Range header of the one request made for the object; empty when the pass asks for it from
  // the first byte.
  std::string expectedRange;
  // The state of the map. The store's own state follows from it: "ready" for "cached", "degraded"
  // for anything else.
  std::string expectedState;
  std::string expectedError;  // anyError: the client's own text for a broken transfer
  // nullopt: some prefix of the object, never longer than it
  std::optional<std::uintmax_t> partSizeAfterFailure = 0;
};

// A marker and not a message: the test then only requires that the error is not empty, because the
// wording comes from the HTTP client.
constexpr std::string_view anyError = "*";

class DownloadCases : public SyncTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadCases, ResumeRestartOrFail) {
  const auto& c = GetParam();
  const std::string object = content('b', 300'000);
  Pack pack = buildPack({{"bravo", {{"bravo.bth", object}}}});
  const auto& file = pack.file("bravo.bth");
  server_.setPack(pack);
  server_.setObjectBehaviour(file.asset, c.behaviour);
  select({"bravo"});
  auto store = open();
  // The path comes from the store, so the part is planted after open() and before the pass that
  // has to find it. An empty string still creates a file of zero bytes, which is a different case
  // from no file.
  if (c.part) writeFile(partOf(*store, file), *c.part);

  store->syncOnce(background_);

  std::vector<std::string> ranges;
  for (const auto& hit : server_.hits()) {
    if (hit.path.ends_with(file.asset)) ranges.push_back(hit.range);
  }
  // Comparing the whole vector also fixes the number of requests at one: a failed download is not
  // tried again within the same pass.
  EXPECT_EQ(ranges, std::vector<std::string>{c.expectedRange});
  auto status = store->status();
  EXPECT_EQ(mapStatus(status, "bravo")->state, c.expectedState);
  if (c.expectedError == anyError) {
    EXPECT_NE(mapStatus(status, "bravo")->error, "");
  } else {
    EXPECT_EQ(mapStatus(status, "bravo")->error, c.expectedError);
  }
  if (c.expectedState == "cached") {
    EXPECT_EQ(status.state, "ready");
    EXPECT_EQ(readFile(store->objectPath(file.sha256)), object);
    EXPECT_FALSE(fs::exists(partOf(*store, file)));
  } else {
    // The store reports one general message for an incomplete cache, while the precise cause stays
    // on the map checked above.
    EXPECT_EQ(status.state, "degraded");
    EXPECT_EQ(status.error, "部分资源尚未完成缓存");
    EXPECT_FALSE(fs::exists(store->objectPath(file.sha256)));
    if (c.partSizeAfterFailure) {
      EXPECT_EQ(fs::file_size(partOf(*store, file)), *c.partSizeAfterFailure);
    } else {
      // How much was written before the failure is not fixed here, so the check is only that the
      // part holds correct leading bytes and no more than the object.
      std::string part = readFile(partOf(*store, file));
      EXPECT_LE(part.size(), object.size());
      EXPECT_TRUE(object.starts_with(part));
    }
  }
}

// A part is resumed only when it is neither empty nor as long as the object. The 'x' parts hold
// wrong bytes on purpose: with RangeIgnoredRestartsFromZero the final content proves that they
// were dropped, and with WrongBytes 100,000 of them plus 200,000 served bytes reach the full size
// but fail the digest. That part stays at 300,000 bytes, a size that FullSizePartRestarts shows is
// fetched from zero by the next pass. The cut-off limit counts bytes of the response, so resuming
// at 100,000 and cutting after 50,000 leaves 150,000.
INSTANTIATE_TEST_SUITE_P(
    Sync, DownloadCases,
    ::testing::Values(
        DownloadCase{"ResumesFromPart", content('b', 300'000).substr(0, 100'000), {}, "bytes=100000-", "cached", ""},
        DownloadCase{
            "OneByteShortPartResumes", content('b', 300'000).substr(0, 299'999), {}, "bytes=299999-", "cached", ""},
        DownloadCase{"EmptyPartRestarts", "", {}, "", "cached", ""},
        DownloadCase{"FullSizePartRestarts", std::string(300'000, 'x'), {}, "", "cached", ""},
        DownloadCase{"OversizedPartRestarts", std::string(300'001, 'x'), {}, "", "cached", ""},
        DownloadCase{"RangeIgnoredRestartsFromZero", std::string(100'000, 'x'), ignoringRange(), "bytes=100000-",
                     "cached", ""},
        DownloadCase{"RangeNotSatisfiable", std::string(100'000, 'x'), answering(416), "bytes=100000-", "error",
                     "cache object HTTP 416", 100'000},
        // What arrived before the piece holding the extra byte is on disk; that piece is not.
        DownloadCase{"OneByteTooMany", std::nullopt, appending("!"), "", "error", "cache object exceeded manifest size",
                     std::nullopt},
        // A transfer cut off leaves every byte it delivered for the next attempt.
        DownloadCase{"CutOffAfter200000", std::nullopt, cuttingAfter(200'000), "", "error", std::string(anyError),
                     200'000},
        DownloadCase{"CutOffAfterOneByte", std::nullopt, cuttingAfter(1), "", "error", std::string(anyError), 1},
        DownloadCase{"ResumedThenCutOff", content('b', 300'000).substr(0, 100'000), cuttingAfter(50'000),
                     "bytes=100000-", "error", std::string(anyError), 150'000},
        DownloadCase{"WrongBytes",
                     std::string(100'000, 'x'),
                     {},
                     "bytes=100000-",
                     "error",
                     "cache object verification failed",
                     300'000}),
    [](const auto& info) { return info.param.name; });

// 131,072 is 2 to the power 17, so a reader using smaller power-of-two pieces would fill its last
// piece exactly at the limit.
TEST_F(SyncTest, ExactSizeBodyIsAccepted) {
  // The size guard's other edge: a body of exactly size_bytes passes.
  Pack pack = buildPack({{"bravo", {{"bravo.bth", content('b', 131'072)}}}});
  server_.setPack(pack);
  select({"bravo"});
  auto store = open();
  store->syncOnce(background_);
  EXPECT_EQ(mapStatus(store->status(), "bravo")->state, "cached");
}

TEST_F(SyncTest, PathsSharingADigestAreFetchedOnce) {
  const std::string shared = content('s', 5000);
  Pack pack = buildPack({{"alpha", {{"alpha.bth", shared}, {"alpha_copy.bth", shared}}}});
  server_.setPack(pack);
  select({"alpha"});
  auto store = open();
  store->syncOnce(background_);

  // Both paths have the same digest and so share one object file, which a single download
  // satisfies.
  EXPECT_EQ(server_.hitsOn(pack.file("alpha.bth").asset), 1);
  auto status = store->status();
  EXPECT_EQ(status.cachedObjectCount, 3);  // index, and both paths of the shared object
  EXPECT_EQ(status.objectCount, 3);
  EXPECT_EQ(mapStatus(status, "alpha")->state, "cached");
  // Bytes are counted for each path, so the shared 5,000 bytes count twice here although they are
  // stored once.
  EXPECT_EQ(mapStatus(status, "alpha")->cachedBytes, 10'000);
}

TEST_F(SyncTest, PriorityMapFilesAreTakenFirstInManifestOrder) {
  Pack pack = buildPack({{"alpha", {{"a1.bth", content('1', 10)}, {"a2.bth", content('2', 10)}}},
                         {"bravo", {{"b1.bth", content('3', 10)}, {"b2.bth", content('4', 10)}}},
                         {"charlie", {{"c1.bth", content('5', 10)}}}});
  server_.setPack(pack);
  auto store = open();
  store->syncOnce(background_);  // installs the tables; nothing selected yet
  ASSERT_TRUE(store->setSelectedMaps({"alpha", "charlie"}));
  // bravo is not in the selection made just before, so this request alone both gets its grids
  // taken and puts them ahead of the index.
  ASSERT_TRUE(store->requestMap("bravo"));

  const auto files = cacheableManifestFiles(pack.manifest);
  // The test never adds to this set. The loop below ends because nextDownload records what it
  // hands out and returns nothing once every wanted file is claimed.
  std::set<std::string, std::less<>> claimed;
  std::vector<std::string> order;
  while (auto next = store->nextDownload(files, claimed)) order.push_back(next->path);
  // index.json appears although the earlier pass has already fetched it: being on disk does not
  // take a file out of the order. Within each group the manifest order holds.
  EXPECT_EQ(order, (std::vector<std::string>{"b1.bth", "b2.bth", "index.json", "a1.bth", "a2.bth", "c1.bth"}));
}

TEST_F(SyncTest, RequestsDuringAPassGiveExactlyOneMorePass) {
  server_.setPack(threeMaps());
  server_.holdManifest(true);
  auto store = open();
  core::CancelSource process;
  // With a six-hour interval the ticker cannot supply the second pass, so it has to come from the
  // requests.
  store->start(process.context(), std::chrono::hours(6));
  // The requests must arrive while a pass is running. Without this wait they could come before it
  // has begun, and the test would no longer show how requests made during a pass are merged.
  ASSERT_TRUE(server_.waitForWaiting(1));  // the first pass is fetching the manifest
  for (int i = 0; i < 10; ++i) store->requestSync();
  server_.release();

  ASSERT_TRUE(store->waitForPasses(2, 20s));
  // Nothing is left to run: no third pass starts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(store->completedPasses(), 2u);
  // One manifest request for each pass confirms the count from the server's side: ten requests
  // were merged into one.
  EXPECT_EQ(server_.hitsOn("terrain_manifest.json"), 2);

  process.cancel();
  store->waitStopped();
}

TEST_F(SyncTest, TickerStartsFurtherPasses) {
  server_.setPack(threeMaps());
  auto store = open();
  core::CancelSource process;
  store->start(process.context(), 20ms);
  // An EXPECT and not an ASSERT, so that stop() still runs when the passes do not come in time. No
  // requestSync is made here, so only the 20 ms interval can start the later passes.
  EXPECT_TRUE(store->waitForPasses(3, 20s));
  store->stop();
  store->stop();  // idempotent
}

TEST_F(SyncTest, AlteredObjectIsFoundAndFetchedAgain) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  select({"bravo"});
  auto store = open();
  store->syncOnce(background_);
  const auto& file = pack.file("bravo.bth");
  std::string damaged = pack.objects[file.asset];
  // Flipping one bit keeps the size the same, so the damage can be found only by looking at the
  // content.
  damaged[0] ^= 1;
  writeFile(store->objectPath(file.sha256), damaged);

  store->syncOnce(background_);
  // The server counts over the whole test: one hit for the first download and one for the
  // replacement.
  EXPECT_EQ(server_.hitsOn(file.asset), 2);
  EXPECT_EQ(readFile(store->objectPath(file.sha256)), pack.objects[file.asset]);
  EXPECT_EQ(store->status().state, "ready");
}

TEST_F(SyncTest, ManifestFailureKeepsThePreviousCatalog) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  select({"bravo"});
  auto store = open();
  store->syncOnce(background_);
  server_.setManifestStatus(500);

  store->syncOnce(background_);
  auto status = store->status();
  EXPECT_EQ(status.state, "degraded");
  EXPECT_EQ(status.error, "terrain manifest HTTP 500");
  EXPECT_EQ(status.revision, pack.manifest.terrainRevision);
  // The three maps come from the first pass's tables, since the failed pass received no manifest
  // to build new ones from.
  EXPECT_EQ(status.maps.size(), 3u);
  EXPECT_EQ(mapStatus(status, "bravo")->state, "cached");
  EXPECT_EQ(status.lastCheckedAt, fixedTime());
  auto catalog = store->readCatalog();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(*catalog, pack.manifestBytes);
}

struct ManifestCase {
  std::string name;
  // Runs before the pack is given to the server, so changes to the pack are what gets served.
  std::function<void(Pack&, FakeUpdateServer&)> prepare;
  std::string error;  // empty: accepted
};

// The manifest with white space added at its end, so that it is exactly `size` bytes long.
void padManifest(Pack& pack, std::size_t size) { pack.manifestBytes.resize(size, ' '); }

void resign(Pack& pack, std::function<void(TerrainManifest&)> change, std::string keyId = "tavrin-offline-2026-v1") {
  change(pack.manifest);
  // The order matters: the signature has to cover the changed values, and the document has to be
  // written last because it carries the signature.
  pack.manifest = signedWith(pack.manifest, testKeys().offline, keyId);
  pack.manifestBytes = terrainpack::manifestDocument(pack.manifest);
}

// Calls fetchManifest directly, so each refusal is seen without the rest of a pass. The limit is 4
// MiB, 4 * 1024 * 1024 = 4,194,304 bytes, and is itself allowed. A manifest padded with white
// space is still accepted, so the signature covers the manifest's values and not the raw bytes.
TEST_F(SyncTest, ManifestFetchChecks) {
  const std::vector<ManifestCase> cases{
      {"Accepted", [](Pack&, FakeUpdateServer&) {}, ""},
      {"ServerError", [](Pack&, FakeUpdateServer& s) { s.setManifestStatus(500); }, "terrain manifest HTTP 500"},
      {"RedirectIsNotFollowed", [](Pack&, FakeUpdateServer& s) { s.setManifestStatus(302); },
       "terrain manifest HTTP 302"},
      {"ExactlyTheSizeLimit", [](Pack& p, FakeUpdateServer&) { padManifest(p, 4'194'304); }, ""},
      {"OneByteOverTheSizeLimit", [](Pack& p, FakeUpdateServer&) { padManifest(p, 4'194'305); },
       "terrain manifest is unavailable or oversized"},
      {"SignedValueChanged",
       [](Pack& p, FakeUpdateServer&) {
         // The document is written again but not signed again, so the old signature now stands
         // beside a changed value.
         p.manifest.terrainPackId = "another pack";
         p.manifestBytes = terrainpack::manifestDocument(p.manifest);
       },
       "terrain manifest signature verification failed"},
      {"UnknownKey",
       [](Pack& p, FakeUpdateServer&) {
         // The signature is made with the usual test key and only the key's name is unknown, so
         // the refusal comes from looking up the name.
         resign(
             p, [](TerrainManifest&) {}, "tavrin-unknown");
       },
       "terrain manifest signing key is not trusted"},
      {"StructureChecked",
       [](Pack& p, FakeUpdateServer&) { resign(p, [](TerrainManifest& m) { m.schemaVersion = 2; }); },
       "terrain manifest structure is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pack pack = threeMaps();
    // The server is shared by all the cases, and an earlier one may have left it answering 500 or
    // 302.
    server_.setManifestStatus(200);
    c.prepare(pack, server_);
    server_.setPack(pack);
    auto store = open();
    auto fetched = store->fetchManifest(background_);
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().message();
      EXPECT_EQ(fetched->raw, pack.manifestBytes);
      EXPECT_EQ(fetched->manifest.files, pack.manifest.files);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().message(), c.error);
    }
  }
}

// A pass that fails after installing its tables puts the previous catalog back together with what
// was done while it ran: a map selected and an object removed.
TEST_F(SyncTest, FailedPassKeepsTheSelectionAndRemovalsMadeWhileItRan) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  select({"bravo"});
  auto store = open();
  store->syncOnce(background_);
  ASSERT_EQ(mapStatus(store->status(), "bravo")->state, "cached");

  // A newer manifest over the same objects: the pass's steps up to its index, then a browser's
  // changes, then a failure.
  Pack newer = pack;
  resign(newer, [](TerrainManifest& m) { m.terrainRevision = sha256Hex("a newer revision"); });
  const auto files = cacheableManifestFiles(newer.manifest);
  // Hands back the catalog being replaced. It has to be kept until the pass succeeds, because
  // restoreCatalogAfterFailure needs it.
  auto previous = store->beginManifest(files, newer.manifest);
  // The index object is already on disk from the first pass and its digest is unchanged, so no
  // download is needed. The 3 is the number of maps it must list.
  auto table = store->readVerifiedTerrainIndex(*manifestFileByPath(files, "index.json"), 3, files);
  ASSERT_TRUE(table) << table.error().message();
  store->applyTerrainIndex(std::move(*table));
  const std::string bravo = pack.file("bravo.bth").sha256;
  ASSERT_TRUE(store->removeObject(bravo));
  ASSERT_TRUE(store->setSelectedMaps({"bravo", "charlie"}));
  // The previous catalog was taken before the removal and the new selection, so putting it back
  // unchanged would show bravo as cached and charlie as not selected.
  store->restoreCatalogAfterFailure(std::move(previous), core::Error("terrain catalog is unavailable or oversized"));

  auto status = store->status();
  EXPECT_EQ(status.state, "degraded");
  EXPECT_EQ(status.error, "terrain catalog is unavailable or oversized");
  EXPECT_EQ(status.revision, pack.manifest.terrainRevision);
  EXPECT_EQ(mapStatus(status, "bravo")->state, "pending");  // its file is gone
  EXPECT_EQ(mapStatus(status, "charlie")->state, "pending");
  EXPECT_TRUE(mapStatus(status, "charlie")->selected);
  EXPECT_FALSE(mapStatus(status, "alpha")->selected);
  // Both selected maps count in full although neither has a file on disk: the total is what is
  // wanted, not what is present.
  EXPECT_EQ(status.totalBytes, pack.file("index.json").sizeBytes + 2000 + 3000);
  EXPECT_FALSE(store->readObject(bravo));

  // The next pass fetches both maps.
  store->syncOnce(background_);
  EXPECT_EQ(mapStatus(store->status(), "bravo")->state, "cached");
  EXPECT_EQ(mapStatus(store->status(), "charlie")->state, "cached");
}

TEST_F(SyncTest, UnparsableManifestIsRefused) {
  Pack pack = threeMaps();
  pack.manifestBytes = "not json";
  server_.setPack(pack);
  auto store = open();
  store->syncOnce(background_);
  auto status = store->status();
  EXPECT_EQ(status.state, "degraded");
  EXPECT_NE(status.error, "");
  // No earlier pass succeeded here, so there is no previous catalog to fall back on.
  EXPECT_TRUE(status.maps.empty());
}

TEST_F(SyncTest, UnreachableServerAfterStartKeepsTheRestoredCatalog) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  select({"bravo"});
  // The store is a temporary released at the end of this statement, so the one opened below has to
  // take its catalog from disk.
  open()->syncOnce(background_);

  // Port "0" lets the system choose a free port. Closing the listener leaves an address where
  // nothing is expected to answer.
  auto closed = http::listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(closed);
  std::string unreachable =
      "http://127.0.0.1:" + std::to_string(closed->port()) + "/downloads/terrain/terrain_manifest.json";
  closed->close();
  auto store = openStore(root(), unreachable);
  ASSERT_EQ(store->status().state, "ready");  // restored from disk before any network access

  store->syncOnce(background_);
  auto status = store->status();
  EXPECT_EQ(status.state, "degraded");
  EXPECT_NE(status.error, "");
  EXPECT_EQ(status.revision, pack.manifest.terrainRevision);
  EXPECT_EQ(mapStatus(status, "bravo")->state, "cached");
}

TEST_F(SyncTest, MissingIndexRestoresThePreviousTables) {
  Pack good = threeMaps();
  server_.setPack(good);
  select({"bravo"});
  auto store = open();
  store->syncOnce(background_);

  // A newer manifest without "index.json".
  Pack broken = good;
  // The index is the first file of a built pack, so this removes it and leaves the four grids.
  broken.manifest.files.erase(broken.manifest.files.begin());
  broken.manifest.terrainRevision = sha256Hex("another revision");
  // The total is worked out again to match the remaining files, and the manifest is then signed,
  // so the missing index is the only thing left to refuse.
  broken.manifest.totalSizeBytes = 0;
  for (const auto& f : broken.manifest.files) broken.manifest.totalSizeBytes += f.sizeBytes;
  broken.manifest = signedWith(broken.manifest, testKeys().offline);
  broken.manifestBytes = terrainpack::manifestDocument(broken.manifest);
  server_.setPack(broken);

  store->syncOnce(background_);
  auto status = store->status();
  EXPECT_EQ(status.state, "degraded");
  EXPECT_EQ(status.error, "terrain manifest is missing index.json");
  EXPECT_EQ(status.revision, good.manifest.terrainRevision);
  // The restored tables list five files; the refused manifest had four.
  EXPECT_EQ(status.objectCount, 5);
  EXPECT_EQ(mapStatus(status, "bravo")->state, "cached");
}

// Every byte received before the transfer hangs is on disk and counted, for a large object and for
// one smaller than a single write.
TEST_F(SyncTest, ShutdownDuringDownloadsLeavesPartFilesForTheNextStart) {
  struct Case {
    std::size_t size;
    std::size_t stallAfter;
  };
  for (auto c : {Case{400'000, 200'000}, Case{20'000, 10'000}}) {
    SCOPED_TRACE(c.size);
    // Both rounds share one fixture, so the files of the first must go before the second starts.
    fs::remove_all(root());
    const std::string object = content('b', c.size);
    Pack pack = buildPack({{"bravo", {{"bravo.bth", object}}}});
    const auto& file = pack.file("bravo.bth");
    server_.setPack(pack);
    server_.setObjectBehaviour(file.asset, stallingAfter(c.stallAfter));
    select({"bravo"});
    auto store = open();
    core::CancelSource process;
    store->start(process.context());
    // What was sent has reached the disk while the transfer hangs.
    ASSERT_TRUE(eventually([&] {
      // The map is absent until the pass has installed its tables, hence the check before use.
      // cachedBytes includes what is still in the part file: 200,000 of 400,000 bytes in the first
      // round.
      auto map = mapStatus(store->status(), "bravo");
      return map && map->state == "downloading" && map->cachedBytes == std::int64_t(c.stallAfter);
    }));
    EXPECT_EQ(fs::file_size(partOf(*store, file)), c.stallAfter);

    process.cancel();
    store->waitStopped();
    auto status = store->status();
    EXPECT_EQ(status.state, "degraded");
    EXPECT_EQ(status.error, "context canceled");
    EXPECT_EQ(fs::file_size(partOf(*store, file)), c.stallAfter);
    // Lets go of the first store before another is opened on the same folder, as a restart would.
    store.reset();

    // The next start resumes from the ".part" file.
    server_.release();
    // Without this the resumed transfer would meet the stalling behaviour again.
    server_.setObjectBehaviour(file.asset, {});
    auto next = open();
    next->syncOnce(background_);
    // The map has a single grid and its download is the last request of the pass, so the last hit
    // is the one to look at.
    EXPECT_EQ(server_.hits().back().range, "bytes=" + std::to_string(c.stallAfter) + "-");
    EXPECT_EQ(mapStatus(next->status(), "bravo")->state, "cached");
    EXPECT_EQ(readFile(next->objectPath(file.sha256)), object);
  }
}

TEST_F(SyncTest, AnObjectThatDoesNotFitIsNotFetchedAndThePassWithRoomClearsTheError) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  select({"alpha"});
  const auto& large = pack.file("alpha.bth");  // 300,000 bytes
  // One byte too few: the download needs 300,000 bytes on top of the 1,000 kept free. The small
  // grid needs only 1,000 and still fits.
  std::atomic<std::uint64_t> free = 1'000 + 299'999;
  auto opened = newLocalDataStore(
      root(), server_.manifestURL(),
      StoreDependencies{.client = testClient(),
                        .verify = verifierFor(testKeys().table),
                        .clock = [] { return fixedTime(); },
                        .freeSpace = [&](const fs::path&) -> core::Result<std::uint64_t> { return free.load(); },
                        .spareDiskBytes = 1'000});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto store = *opened;

  store->syncOnce(background_);
  auto status = store->status();
  EXPECT_EQ(status.state, "degraded");
  auto alpha = mapStatus(status, "alpha");
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->state, "error");
  // How much is free depends on whether the small grid's download was in flight at that moment.
  EXPECT_TRUE(alpha->error.starts_with("not enough disk space: the download needs 293.0 KiB and 1000 bytes kept free, "))
      << alpha->error;
  EXPECT_TRUE(alpha->error.ends_with(" KiB is free")) << alpha->error;
  // Room is checked before the request is sent, so neither a hit nor a part file is left behind.
  EXPECT_EQ(server_.hitsOn(large.asset), 0) << "the download was not started";
  EXPECT_FALSE(fs::exists(partOf(*store, large)));
  EXPECT_EQ(readFile(store->objectPath(pack.file("alpha_detail.bth").sha256)),
            pack.objects[pack.file("alpha_detail.bth").asset])
      << "what fits is fetched";

  // Exactly enough, which shows that the limit is inclusive. The small grid is already on disk and
  // needs no room in this pass.
  free = 1'000 + 300'000;
  store->syncOnce(background_);
  status = store->status();
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.error, "");
  alpha = mapStatus(status, "alpha");
  EXPECT_EQ(alpha->state, "cached");
  EXPECT_EQ(alpha->error, "");
}

TEST_F(SyncTest, PruneKeepsKnownObjectsPartsAndUploads) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  auto store = open();
  store->syncOnce(background_);
  const fs::path objects = root() / "objects";
  const std::string known = pack.file("charlie.bth").sha256;  // not selected, kept on disk
  const std::string unknown = sha256Hex("nobody names this");
  for (auto name :
       {known, known + ".part", known + "-123.upload", unknown, unknown + ".part", std::string("stray.txt")}) {
    // The content "x" matches none of these digests, yet the known object is kept: pruning goes by
    // file name and does not verify content.
    writeFile(objects / name, "x");
  }
  fs::create_directories(objects / "folder");

  store->pruneUnknownObjects();
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(objects)) left.insert(item.path().filename().string());
  EXPECT_TRUE(left.contains(known));
  EXPECT_TRUE(left.contains(known + ".part"));
  EXPECT_TRUE(left.contains(known + "-123.upload"));
  EXPECT_TRUE(left.contains("folder"));
  EXPECT_FALSE(left.contains(unknown));
  EXPECT_FALSE(left.contains(unknown + ".part"));
  EXPECT_FALSE(left.contains("stray.txt"));
}

TEST_F(SyncTest, PruneDeletesNothingWhenTheListingFails) {
  Pack pack = threeMaps();
  server_.setPack(pack);
  auto store = open();
  store->syncOnce(background_);
  const fs::path objects = root() / "objects";
  const std::string stray = sha256Hex("nobody names this");
  writeFile(objects / stray, "x");
  // Counted after the stray is written, so an equal count later means that nothing at all was
  // deleted.
  const std::size_t before = std::distance(fs::directory_iterator(objects), fs::directory_iterator());

  // A listing that broke off after some entries is no listing at all: even the strays it saw stay.
  store->pruneUnknownObjects(FolderListing(core::fail("list objects: Input/output error")));
  EXPECT_TRUE(fs::exists(objects / stray));
  EXPECT_EQ(std::distance(fs::directory_iterator(objects), fs::directory_iterator()), before);

  // A folder that cannot be listed at all.
  EXPECT_FALSE(listFolder(root() / "missing"));
  store->pruneUnknownObjects();  // the real listing, for contrast
  // The store and the stray are the same as before, so the failed listing alone explains why it
  // survived the first call.
  EXPECT_FALSE(fs::exists(objects / stray));
}

}  // namespace
}  // namespace tavrin::terrain::testing
