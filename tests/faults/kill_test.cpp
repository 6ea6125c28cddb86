// The Bridge killed outright in the middle of downloads and of an upload: the next start finds
// the catalog, the selection and every verified object as they were, clears the temporaries of
// the killed process and resumes each download from its ".part" file.
#include <gtest/gtest.h>
#include <signal.h>

#include "faults/bridge_fixture.h"
#include "faults/fault_data.h"
#include "support/terrain/cache_test_support.h"

namespace tavrin::faults {
namespace {

using terrain::testing::FakeUpdateServer;
using terrain::testing::Pack;
using terrain::testing::stallingAfter;

constexpr std::size_t chunk = 131'072;

TEST(KilledBridge, RestartKeepsVerifiedDataClearsTemporariesAndResumesDownloads) {
  // Two downloads stop mid-object, one map's server refuses (so it can only arrive by upload).
  Pack pack = terrain::testing::buildPack({{"alpha", {{"alpha.bth", bytesOf(100'000, 1)}}},
                                           {"bravo", {{"bravo.bth", bytesOf(5 * chunk + 10, 2)}}},
                                           {"charlie", {{"charlie.bth", bytesOf(4 * chunk + 20, 3)}}},
                                           {"delta", {{"delta.bth", bytesOf(3 * chunk, 4)}}}});
  const auto& bravo = pack.file("bravo.bth");
  const auto& charlie = pack.file("charlie.bth");
  const auto& delta = pack.file("delta.bth");
  FakeUpdateServer site;
  site.setPack(pack);
  site.setObjectBehaviour(bravo.asset, stallingAfter(3 * chunk + 100));
  site.setObjectBehaviour(charlie.asset, stallingAfter(2 * chunk + 100));
  site.setObjectBehaviour(delta.asset, terrain::testing::answering(503));

  BridgeHome home;
  const std::string objects = home.objectsDir();
  {
    auto bridge = home.start(bridgeUnderTest, siteEnvironment(site));
    int port = readyPort(*bridge);
    ASSERT_GT(port, 0) << bridge->output();
    ASSERT_TRUE(passEnded(statusWhen(port, passEnded)));
    ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection",
                                R"({"map_ids":["alpha","bravo","charlie","delta"]})")),
              202);
    ASSERT_TRUE(site.waitForWaiting(2));
    auto status = statusWhen(port, [](const auto& s) {
      return mapState(s, "alpha") == "cached" && mapState(s, "delta") == "error";
    });
    ASSERT_EQ(mapState(status, "alpha"), "cached") << status;
    // Every byte received before the stall is on disk.
    ASSERT_TRUE(terrain::testing::eventually([&] {
      return sizeOf(objects + "/" + bravo.sha256 + ".part") == 3 * chunk + 100 &&
             sizeOf(objects + "/" + charlie.sha256 + ".part") == 2 * chunk + 100;
    }));

    // An upload of delta's object, cut off by the kill after part of its body.
    Connection upload(port);
    std::string body = pack.objects.at(delta.asset);
    std::string head = request("PUT", "/api/v1/cache/objects/" + delta.sha256, port);
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
    ASSERT_TRUE(upload.send(head + body.substr(0, 2 * chunk)));
    ASSERT_TRUE(terrain::testing::eventually([&] { return !filesEndingIn(objects, ".upload").empty(); }));

    bridge->signal(SIGKILL);
    EXPECT_EQ(bridge->waitForExit(10s), -1);
  }
  // A catalog write cut off by a kill leaves a temporary file like this one.
  writeWhole(home.storeRoot() + "/.terrain-catalog-4242.tmp", "{\"schema_version\":");
  ASSERT_FALSE(filesEndingIn(objects, ".upload").empty());
  const std::string catalogBefore = readWhole(home.storeRoot() + "/terrain-catalog.json");
  const std::string selectionBefore = readWhole(home.storeRoot() + "/terrain-selection.json");
  EXPECT_EQ(catalogBefore, pack.manifestBytes);
  EXPECT_EQ(selectionBefore, R"({"schema_version":1,"map_ids":["alpha","bravo","charlie","delta"]})");

  // The site works again; its manifest waits, so the restored state is seen before any pass.
  for (const auto* file : {&bravo, &charlie, &delta}) site.setObjectBehaviour(file->asset, {});
  site.release();
  site.holdManifest(true);
  auto bridge = home.start(bridgeUnderTest, siteEnvironment(site));
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  std::string catalog = exchange(port, "GET", "/api/v1/cache/catalog");
  EXPECT_EQ(statusOf(catalog), 200);
  EXPECT_EQ(bodyOf(catalog), pack.manifestBytes);
  auto restored = cacheStatus(port);
  EXPECT_EQ(restored.at("selected_map_count"), 4) << restored;
  EXPECT_EQ(mapState(restored, "alpha"), "cached") << restored;

  ASSERT_TRUE(site.waitForWaiting(1));
  site.release();
  auto status = statusWhen(port, passEnded);
  EXPECT_EQ(status.at("state"), "ready") << status;
  for (const char* id : {"alpha", "bravo", "charlie", "delta"}) {
    EXPECT_EQ(mapState(status, id), "cached") << id;
  }

  // Each interrupted download asked only for the bytes it did not have.
  auto rangesOf = [&](const std::string& asset) {
    std::vector<std::string> ranges;
    for (const auto& hit : site.hits()) {
      if (hit.path.ends_with(asset)) ranges.push_back(hit.range);
    }
    return ranges;
  };
  EXPECT_EQ(rangesOf(bravo.asset), (std::vector<std::string>{"", "bytes=393316-"}));
  EXPECT_EQ(rangesOf(charlie.asset), (std::vector<std::string>{"", "bytes=262244-"}));

  for (const auto& file : pack.manifest.files) {
    if (file.path == "manifest.json") continue;
    EXPECT_EQ(readWhole(objects + "/" + file.sha256), pack.objects.at(file.asset)) << file.path;
  }
  EXPECT_EQ(readWhole(home.storeRoot() + "/terrain-catalog.json"), catalogBefore);
  EXPECT_EQ(readWhole(home.storeRoot() + "/terrain-selection.json"), selectionBefore);
  EXPECT_EQ(filesEndingIn(objects, ".upload"), std::vector<std::string>{});
  EXPECT_EQ(filesEndingIn(objects, ".part"), std::vector<std::string>{});
  EXPECT_EQ(filesEndingIn(home.storeRoot(), ".tmp"), std::vector<std::string>{});

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitForExit(10s), 0);
}

}  // namespace
}  // namespace tavrin::faults
