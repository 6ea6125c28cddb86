// A store on a full disk: an upload and a download that run out of space end in a refusal and an
// object "error"; the catalog, the selection and the verified objects stay as they were, no
// temporary file or partly written object is left, and the space a failed download took is given
// back. A download that cannot fit is not started; a selection that wants less is always kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include "faults/bridge_fixture.h"
#include "faults/fault_data.h"
#include "faults/namespaces.h"
#include "support/terrain/cache_test_support.h"

namespace tavrin::faults {
namespace {

using terrain::testing::FakeUpdateServer;
using terrain::testing::Pack;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateMountsReady()) GTEST_SKIP() << "needs a private mount namespace (root)";
    // 4 MiB holds the store's small files, its space reserve and every map; fillers take the rest.
    ASSERT_EQ(::mount("tavrin-faults", home_.cacheDir().c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(home_.cacheDir().c_str(), MNT_DETACH);
  }

  // The files that must survive every failure, by name.
  std::map<std::string, std::string> keptFiles(const Pack& pack) const {
    const auto& alpha = pack.file("alpha.bth");
    std::map<std::string, std::string> files;
    for (const std::string& name : {std::string("terrain-catalog.json"), std::string("terrain-selection.json"), "objects/" + alpha.sha256}) {
      files[name] = readWhole(home_.storeRoot() + "/" + name);
    }
    return files;
  }

  // Writes a filler file until about `leave` bytes are free (none: until the disk refuses).
  std::string fill(const std::string& name, std::uint64_t leave) const {
    const std::string file = home_.cacheDir() + "/" + name;
    struct statvfs info {};
    if (::statvfs(home_.cacheDir().c_str(), &info) != 0) return file;
    std::uint64_t free = std::uint64_t(info.f_bavail) * info.f_frsize;
    std::uint64_t left = free > leave ? free - leave : 0;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string chunk(4096, 'f');
    while (fd >= 0 && (left > 0 || leave == 0)) {
      auto want = leave == 0 ? chunk.size() : std::min<std::uint64_t>(left, chunk.size());
      auto wrote = ::write(fd, chunk.data(), want);
      if (wrote <= 0) break;
      left -= std::min<std::uint64_t>(left, std::uint64_t(wrote));
    }
    if (fd >= 0) ::close(fd);
    return file;
  }

  BridgeHome home_;
  bool mounted_ = false;
};

TEST_F(FullDisk, UploadAndDownloadFailWithoutTouchingWhatWasKept) {
  Pack pack = terrain::testing::buildPack({{"alpha", {{"alpha.bth", bytesOf(64 << 10, 11)}}},
                                           {"large", {{"large.bth", bytesOf(2 << 20, 12)}}}});
  const auto& large = pack.file("large.bth");
  const std::string largeBytes = pack.objects.at(large.asset);
  FakeUpdateServer site;
  site.setPack(pack);
  site.setObjectBehaviour(large.asset, terrain::testing::pausingAfter(0));  // until the disk is full

  auto bridge = home_.start(bridgeUnderTest, siteEnvironment(site));
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  ASSERT_TRUE(passEnded(statusWhen(port, passEnded)));
  ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":["alpha","large"]})")), 202);
  ASSERT_TRUE(site.waitForWaiting(1));
  ASSERT_EQ(mapState(statusWhen(port, [](const auto& s) { return mapState(s, "alpha") == "cached"; }), "alpha"),
            "cached");
  // The disk fills up while the large download waits for its bytes.
  const std::string filler = fill("filler", 256 << 10);
  const auto kept = keptFiles(pack);
  const std::string objects = home_.objectsDir();
  auto expectNothingHalfWritten = [&] {
    EXPECT_EQ(keptFiles(pack), kept);
    EXPECT_EQ(sizeOf(objects + "/" + large.sha256), -1);
    EXPECT_EQ(filesEndingIn(objects, ".upload"), std::vector<std::string>{});
    EXPECT_EQ(filesEndingIn(home_.storeRoot(), ".tmp"), std::vector<std::string>{});
  };

  // Upload: the body is sent on its own thread, since the Bridge answers before it has all of it.
  Connection upload(port);
  std::string head = request("PUT", "/api/v1/cache/objects/" + large.sha256, port);
  head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(largeBytes.size()));
  std::thread sender([&] { upload.send(head + largeBytes); });
  std::string reply = upload.readReply(30s);
  sender.join();
  EXPECT_EQ(statusOf(reply), 422) << reply;
  expectNothingHalfWritten();

  // Download: it runs out of space; the map shows the write error, and what it wrote is given back.
  site.setObjectBehaviour(large.asset, {});
  site.release();
  auto status = statusWhen(port, [](const auto& s) {
    auto map = mapEntry(s, "large");
    return passEnded(s) && map.is_object() && map.as_object().contains("error");
  });
  ASSERT_EQ(mapState(status, "large"), "error") << status;
  EXPECT_NE(std::string(mapEntry(status, "large").at("error").as_string()).find("No space left on device"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.at("state"), "degraded") << status;
  EXPECT_EQ(mapState(status, "alpha"), "cached");
  expectNothingHalfWritten();
  EXPECT_EQ(sizeOf(objects + "/" + large.sha256 + ".part"), -1) << "the failed download's bytes stay on the disk";

  // Asked again, the download does not start: the map says how much it needs and how much is free.
  const int fetchesBefore = site.hitsOn(large.asset);
  ASSERT_EQ(statusOf(exchange(port, "DELETE", "/api/v1/cache/objects/" + large.sha256)), 204);
  auto notEnoughRoom = [](const auto& s) {
    auto map = mapEntry(s, "large");
    return passEnded(s) && map.is_object() && map.as_object().contains("error") &&
           map.at("error").as_string().find("not enough disk space") != std::string::npos;
  };
  status = statusWhen(port, notEnoughRoom);
  ASSERT_TRUE(notEnoughRoom(status)) << status;
  const std::string said(mapEntry(status, "large").at("error").as_string());
  EXPECT_TRUE(said.starts_with("not enough disk space: the download needs 2.0 MiB and 64.0 KiB kept free, ")) << said;
  EXPECT_TRUE(said.ends_with(" KiB is free")) << said;
  EXPECT_EQ(site.hitsOn(large.asset), fetchesBefore);
  expectNothingHalfWritten();

  // With room again, the first pass fetches it and clears every error.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_EQ(statusOf(exchange(port, "DELETE", "/api/v1/cache/objects/" + large.sha256)), 204);
  status = statusWhen(port, [](const auto& s) { return passEnded(s) && mapState(s, "large") == "cached"; });
  ASSERT_EQ(mapState(status, "large"), "cached") << status;
  EXPECT_EQ(status.at("state"), "ready") << status;
  EXPECT_FALSE(status.as_object().contains("error")) << status;
  EXPECT_FALSE(mapEntry(status, "large").as_object().contains("error")) << status;
  EXPECT_EQ(readWhole(objects + "/" + large.sha256), largeBytes);

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
}

TEST_F(FullDisk, SelectingLessIsKeptWithNoByteFreeAndSelectingMoreSaysWhyItCannot) {
  Pack pack = terrain::testing::buildPack({{"alpha", {{"alpha.bth", bytesOf(64 << 10, 21)}}},
                                           {"bravo", {{"bravo.bth", bytesOf(64 << 10, 22)}}}});
  FakeUpdateServer site;
  site.setPack(pack);
  const std::string selectionFile = home_.storeRoot() + "/terrain-selection.json";
  const std::string reserve = home_.storeRoot() + "/terrain-space-reserve";
  auto selected = [](const char* ids) { return std::string(R"({"schema_version":1,"map_ids":[)") + ids + "]}"; };
  auto bothCached = [](const auto& s) {
    return passEnded(s) && mapState(s, "alpha") == "cached" && mapState(s, "bravo") == "cached";
  };

  auto bridge = home_.start(bridgeUnderTest, siteEnvironment(site));
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  ASSERT_TRUE(passEnded(statusWhen(port, passEnded)));
  ASSERT_EQ(sizeOf(reserve), 256 << 10);
  ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":["alpha","bravo"]})")), 202);
  ASSERT_TRUE(bothCached(statusWhen(port, bothCached)));

  // Not a byte free: the store gives up its reserve for the change.
  const std::string filler = fill("filler", 0);
  ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":["alpha"]})")), 202);
  EXPECT_EQ(readWhole(selectionFile), selected(R"("alpha")"));
  EXPECT_EQ(sizeOf(reserve), -1);
  ASSERT_TRUE(passEnded(statusWhen(port, [](const auto& s) { return passEnded(s) && !mapEntry(s, "bravo").at("selected").as_bool(); })));

  // With the reserve spent, a change that wants more cannot be kept: the answer says so, and the
  // log says why.
  const std::string secondFiller = fill("filler-2", 0);
  std::string refused = exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":["alpha","bravo"]})");
  EXPECT_EQ(statusOf(refused), 507) << refused;
  EXPECT_EQ(bodyOf(refused), "terrain selection not saved: disk full\n");
  EXPECT_EQ(readWhole(selectionFile), selected(R"("alpha")"));
  const std::string logged = bridge->waitForLine("terrain selection not saved", 10s);
  EXPECT_NE(logged.find("WARN terrain selection not saved"), std::string::npos) << bridge->output();
  EXPECT_NE(logged.find("No space left on device"), std::string::npos) << logged;

  // A change that wants less is still kept: the grids it no longer wants make the room.
  ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":[]})")), 202);
  EXPECT_EQ(readWhole(selectionFile), selected(""));
  EXPECT_EQ(sizeOf(home_.objectsDir() + "/" + pack.file("alpha.bth").sha256), -1);
  EXPECT_EQ(sizeOf(home_.objectsDir() + "/" + pack.file("bravo.bth").sha256), -1);
  auto status = cacheStatus(port);
  EXPECT_EQ(mapState(status, "alpha"), "not-selected") << status;
  EXPECT_EQ(mapState(status, "bravo"), "not-selected") << status;
  EXPECT_EQ(filesEndingIn(home_.storeRoot(), ".tmp"), std::vector<std::string>{});

  // The selection holds across a restart.
  bridge->signal(SIGTERM);
  ASSERT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
  bridge = home_.start(bridgeUnderTest, siteEnvironment(site));
  port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  status = statusWhen(port, passEnded);
  EXPECT_EQ(status.at("selected_map_count"), 0) << status;

  // Once there is room, selections are kept and fetched again, and the reserve comes back.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_EQ(::unlink(secondFiller.c_str()), 0);
  ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":["alpha","bravo"]})")), 202);
  status = statusWhen(port, bothCached);
  ASSERT_TRUE(bothCached(status)) << status;
  EXPECT_EQ(status.at("state"), "ready") << status;
  // The pass makes the reserve again after it has published its end.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (sizeOf(reserve) != 256 << 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sizeOf(reserve), 256 << 10);

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
}

}  // namespace
}  // namespace tavrin::faults
