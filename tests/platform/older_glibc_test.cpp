// The self-contained build's own arc4random, where the kernel's random call is unavailable: a
// sandbox (seccomp here) answers getrandom with ENOSYS, and then every file open with EACCES.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" std::uint32_t arc4random() noexcept;

namespace {

// Makes each listed system call fail with `error` in this process from now on.
void refuseSystemCalls(const std::vector<long>& calls, int error) {
  std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    ::_exit(3);
  }
}

// Two draws that differ show that real random bytes came (a fixed value would repeat).
void drawTwiceAndExit() {
  ::alarm(10);  // a draw that never returns fails the test instead of hanging it
  std::uint32_t first = arc4random(), second = arc4random();
  ::_exit(first != second || arc4random() != second ? 0 : 4);
}

TEST(SelfContainedRandom, WithoutGetrandomItReadsDevURandom) {
  EXPECT_EXIT(
      {
        refuseSystemCalls({SYS_getrandom}, ENOSYS);
        drawTwiceAndExit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SelfContainedRandom, WithoutAnyRandomSourceItEndsWithAMessage) {
  EXPECT_DEATH(
      {
        refuseSystemCalls({SYS_getrandom, SYS_open, SYS_openat}, EPERM);
        drawTwiceAndExit();
      },
      "no random source");
}

}  // namespace
