// A store on a full disk: an upload and a download that run out of space end in a refusal and an
// object "error"; the catalog, the selection and the verified objects stay as they were, and no
// temporary file or partly written object is left under a final name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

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
    // 1 MiB holds the store's small files and one small map, not the large one.
    ASSERT_EQ(::mount("tavrin-faults", home_.cacheDir().c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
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
  site.setObjectBehaviour(large.asset, terrain::testing::stallingAfter(0));  // until the upload is done

  auto bridge = home_.start(bridgeUnderTest, siteEnvironment(site));
  int port = readyPort(*bridge);
  ASSERT_GT(port, 0) << bridge->output();
  ASSERT_TRUE(passEnded(statusWhen(port, passEnded)));
  ASSERT_EQ(statusOf(exchange(port, "PUT", "/api/v1/cache/selection", R"({"map_ids":["alpha","large"]})")), 202);
  ASSERT_TRUE(site.waitForWaiting(1));
  ASSERT_EQ(mapState(statusWhen(port, [](const auto& s) { return mapState(s, "alpha") == "cached"; }), "alpha"),
            "cached");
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

  // Download: the held reply breaks off; removing the object asks for a pass that fetches it whole.
  site.setObjectBehaviour(large.asset, {});
  site.release();
  ASSERT_TRUE(passEnded(statusWhen(port, passEnded)));
  ASSERT_EQ(statusOf(exchange(port, "DELETE", "/api/v1/cache/objects/" + large.sha256)), 204);
  auto status = statusWhen(port, [](const auto& s) {
    auto map = mapEntry(s, "large");
    return passEnded(s) && map.is_object() && map.at("state") == "error" &&
           map.as_object().contains("error") && map.at("error").as_string().find("No space left") != std::string::npos;
  });
  ASSERT_EQ(mapState(status, "large"), "error") << status;
  EXPECT_NE(std::string(mapEntry(status, "large").at("error").as_string()).find("No space left on device"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.at("state"), "degraded") << status;
  EXPECT_EQ(mapState(status, "alpha"), "cached");
  expectNothingHalfWritten();
  // What did reach the disk is kept for resuming, and is the object's true beginning.
  std::string part = readWhole(objects + "/" + large.sha256 + ".part");
  EXPECT_EQ(part, largeBytes.substr(0, part.size()));

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->waitForExit(10s), 0) << bridge->output();
}

}  // namespace
}  // namespace tavrin::faults
