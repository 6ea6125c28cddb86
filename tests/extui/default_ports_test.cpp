// The three fixed game ports, tried in a network namespace of the test's own so that nothing on
// this machine can answer on them. The test re-runs itself under "unshare -n".
#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "extui/fake_game.h"
#include "extui/startup.h"

extern char** environ;

namespace tavrin::extui {
namespace {

constexpr const char* insideVariable = "TAVRIN_EXTUI_NETNS";

// Runs `argv` with `extraEnvironment` added; its exit status, or -1.
int run(std::vector<std::string> argv, const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> environment(extraEnvironment);
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (argv[0] == "unshare" && argv.size() == 3) {  // the permission check stays quiet
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class DefaultPorts : public ::testing::Test {
 protected:
  // Outside the namespace: re-runs the current test inside one and checks it passed. Returns
  // true when the caller is inside and should run the scenario.
  bool enterNamespace() {
    if (std::getenv(insideVariable)) {
      EXPECT_TRUE(tavrin::testing::bringLoopbackUp());
      return true;
    }
    if (run({"unshare", "-n", "true"}) != 0) {
      skipped = true;
      return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(length, 0);
    EXPECT_EQ(run({"unshare", "-n", self, filter}, {std::string(insideVariable) + "=1"}), 0);
    return false;
  }
  bool skipped = false;
};

TEST_F(DefaultPorts, FindsTheGameOn9222After8111Refuses) {
  if (!enterNamespace()) {
    if (skipped) GTEST_SKIP() << "unshare -n is not permitted here";
    return;
  }
  testing::FakeGame game("9222");
  auto resolver = newDefaultResolver();
  ASSERT_TRUE(resolver) << resolver.error().message();
  auto selection = (*resolver)->resolve(core::Context());
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(selection->url(), "http://127.0.0.1:9222/");
  EXPECT_EQ(selection->generation, 1u);
}

TEST_F(DefaultPorts, Prefers8111WhenTheGameAnswersOnBoth) {
  if (!enterNamespace()) {
    if (skipped) GTEST_SKIP() << "unshare -n is not permitted here";
    return;
  }
  testing::FakeGame second("9222");
  testing::FakeGame first("8111");
  auto resolver = newDefaultResolver();
  ASSERT_TRUE(resolver);
  auto selection = (*resolver)->resolve(core::Context());
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(selection->port, "8111");
  EXPECT_EQ(second.requests().size(), 0u);
}

TEST_F(DefaultPorts, NoGameIsUnavailable) {
  if (!enterNamespace()) {
    if (skipped) GTEST_SKIP() << "unshare -n is not permitted here";
    return;
  }
  auto resolver = newDefaultResolver();
  ASSERT_TRUE(resolver);
  auto selection = (*resolver)->resolve(core::Context());
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().message(), "War Thunder ExtUI is unavailable");
}

}  // namespace
}  // namespace tavrin::extui
