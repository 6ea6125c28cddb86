/*
 * Tests the single-instance claim on POSIX systems, where a lock file in the runtime folder stands
 * for the claim and also records the holder's address. The test process holds the claim while
 * forked children try for it and report back through their exit status or a pipe. Each test points
 * XDG_RUNTIME_DIR at its own temporary folder, which the children inherit.
 */
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavrin::platform {
namespace {

class InstanceClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a literal.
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
      // _exit skips the test framework's cleanup, which belongs to the parent. An error and a
      // refused claim both give 1. A claim the child won ends with its process, and waitpid below
      // makes sure that has happened.
      _exit(claim && claim->claimed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The holder's address as a second process reads it, "<claimed>" when that process got the claim.
  static std::string holderAddressInChild(const std::string& name) {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    pid_t child = fork();
    if (child == 0) {
      auto claim = claimNamedInstance(name);
      const std::string seen = !claim ? "<error>" : claim->claimed ? "<claimed>" : claim->holderAddress;
      _exit(write(fds[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 1);
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // data.
    close(fds[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return seen;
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
  // Releasing twice must be harmless, and the name is free for another process afterwards.
  first->release();
  first->release();
  EXPECT_TRUE(claimedInChild("TavrinBridge-test"));
}

TEST_F(InstanceClaimTest, RefusesASymlinkedLockFile) {
  std::filesystem::create_symlink("/tmp/somewhere-else", folder_ + "/TavrinBridge-link.lock");
  auto claim = claimNamedInstance("TavrinBridge-link");
  // A link gives an error, unlike a name already held, which gives a value with `claimed` false.
  EXPECT_FALSE(claim.has_value());
}

}  // namespace
}  // namespace tavrin::platform

namespace tavrin::platform {
namespace {

// A second start names the address the first one serves on; only a whole, plausible address reads back.
TEST_F(InstanceClaimTest, ASecondStartReadsTheHoldersRecordedAddress) {
  const std::string lock = folder_ + "/TavrinBridge-address.lock";
  {
    std::ofstream(lock) << "127.0.0.1:9999\n";  // left by an earlier holder
  }
  auto first = claimNamedInstance("TavrinBridge-address");
  ASSERT_TRUE(first.has_value() && first->claimed);
  EXPECT_EQ(holderAddressInChild("TavrinBridge-address"), "") << "not yet recorded: the old address is gone";

  // The bracket in front and the six characters "]:8878" make up the 7 subtracted, so the address
  // is exactly as long as allowed.
  const std::string longest = "[" + std::string(kMaxRecordedAddressBytes - 7, 'a') + "]:8878";
  ASSERT_EQ(longest.size(), kMaxRecordedAddressBytes);
  struct Case {
    std::string recorded, seen;
  };
  // The order matters: a refused address leaves the last good one in place, so both bad cases
  // expect `longest`.
  for (const Case& c : {Case{"127.0.0.1:8878", "127.0.0.1:8878"}, Case{"[::1]:8879", "[::1]:8879"},
                        Case{longest, longest}, Case{longest + "0", longest},  // too long: not recorded
                        Case{"127.0.0.1:8878\nforged", longest}}) {
    first->recordAddress(c.recorded);
    EXPECT_EQ(holderAddressInChild("TavrinBridge-address"), c.seen) << c.recorded;
  }
  for (const std::string& foreign : {std::string("127.0.0.1:8878"), std::string("evil\x1b[0m\n")}) {
    // The lock is only advisory, so this write goes through while `first` holds it; truncating
    // keeps the same file and thus the claim. The first text lacks the closing line break, the
    // second holds a control character.
    std::ofstream(lock, std::ios::trunc) << foreign;  // a partial write, or not an address
    EXPECT_EQ(holderAddressInChild("TavrinBridge-address"), "") << foreign;
  }
  first->release();
  EXPECT_EQ(holderAddressInChild("TavrinBridge-address"), "<claimed>");
}

}  // namespace
}  // namespace tavrin::platform
