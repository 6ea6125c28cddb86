#include "terrain/download_space.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavrin::terrain {
namespace {

// A disk whose free space the test sets.
struct Disk {
  std::optional<std::uint64_t> free;
  FreeSpaceQuery query() {
    return [this](const std::filesystem::path&) -> core::Result<std::uint64_t> {
      if (!free) return core::fail("statvfs: Input/output error");
      return *free;
    };
  }
};

TEST(DownloadSpace, ADownloadStartsOnlyWhenItFitsBesideTheSpareAndTheOtherClaims) {
  Disk disk{10'000};
  DownloadSpace space(disk.query(), 1'000);
  {
    auto exact = space.claim("/cache", 9'000);  // free minus spare, to the byte
    ASSERT_TRUE(exact.has_value());
  }
  auto over = space.claim("/cache", 9'001);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(core::ErrorKind::noSpace));
  EXPECT_EQ(over.error().message(),
            "not enough disk space: the download needs 8.8 KiB and 1000 bytes kept free, 9.8 KiB is free");

  // A download in flight holds what it has not written yet; what it wrote the disk itself counts.
  auto claimed = space.claim("/cache", 6'000);
  ASSERT_TRUE(claimed.has_value());
  std::optional<DownloadSpace::Claim> first(std::move(*claimed));
  EXPECT_FALSE(space.claim("/cache", 3'001).has_value());
  first->written(2'500);
  disk.free = 7'500;
  EXPECT_FALSE(space.claim("/cache", 3'001).has_value());  // 7,500 - 3,500 claimed - 1,000 spare
  {
    auto second = space.claim("/cache", 3'000);
    EXPECT_TRUE(second.has_value());
  }
  first.reset();  // an ended download gives its claim back
  EXPECT_TRUE(space.claim("/cache", 6'500).has_value());
}

TEST(DownloadSpace, AnUnreadableFreeSpaceLetsTheDownloadTry) {
  Disk disk{std::nullopt};
  DownloadSpace space(disk.query(), 1'000);
  EXPECT_TRUE(space.claim("/cache", std::int64_t{1} << 40).has_value());
}

TEST(DownloadSpace, SizesReadAsPeopleWriteThem) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 bytes"},         {1023, "1023 bytes"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},      {2 << 20, "2.0 MiB"},       {std::int64_t{5} << 30, "5.0 GiB"},
      {std::int64_t{3} << 40, "3.0 TiB"}, {std::int64_t{2048} << 40, "2048.0 TiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(diskSizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace tavrin::terrain
