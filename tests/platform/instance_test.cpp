#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tavrin::platform {
namespace {

class InstanceClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-instance-XXXXXX";
    folder_ = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // flock claims are per open file, so another process is the honest second instance.
  static bool claimedInChild(const std::string& name) {
    pid_t child = fork();
    if (child == 0) {
      auto claim = claimNamedInstance(name);
      _exit(claim && claim->claimed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string folder_;
};

TEST_F(InstanceClaimTest, SecondClaimFailsUntilReleased) {
  auto first = claimNamedInstance("TavrinBridge-test");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->claimed);
  struct stat info {};
  ASSERT_EQ(stat((folder_ + "/TavrinBridge-test.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  EXPECT_FALSE(claimedInChild("TavrinBridge-test"));
  EXPECT_TRUE(claimedInChild("TavrinBridge-other"));
  first->release();
  first->release();
  EXPECT_TRUE(claimedInChild("TavrinBridge-test"));
}

TEST_F(InstanceClaimTest, RefusesASymlinkedLockFile) {
  std::filesystem::create_symlink("/tmp/somewhere-else", folder_ + "/TavrinBridge-link.lock");
  auto claim = claimNamedInstance("TavrinBridge-link");
  EXPECT_FALSE(claim.has_value());
}

}  // namespace
}  // namespace tavrin::platform
