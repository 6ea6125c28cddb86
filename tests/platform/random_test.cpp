#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrin::platform {
namespace {

TEST(RandomBytesTest, GivesExactlyTheCountAskedFor) {
  // 1 MiB is beyond what one system call hands out at once on Linux.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{1} << 20}) {
    auto bytes = randomBytes(count);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), count);
  }
}

TEST(RandomBytesTest, DrawsDifferAndFillTheWholeBuffer) {
  std::set<std::string> draws;
  for (int i = 0; i < 16; ++i) draws.insert(*randomBytes(16));
  EXPECT_EQ(draws.size(), 16u);
  // A fill that stopped early would leave the tail at zero.
  auto large = *randomBytes(std::size_t{1} << 20);
  EXPECT_NE(large.substr(large.size() - 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace tavrin::platform
