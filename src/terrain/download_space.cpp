/*
 * Keeps parallel downloads from counting the same free bytes twice. A claim is granted against the
 * reported free space less the shared total of outstanding claims, and is added to that total.
 * Each written chunk then moves out of the total, and the claim's destructor gives back whatever
 * was never written, so a failed download frees its room too.
 */
#include "terrain/download_space.h"

#include <algorithm>
#include <cstdio>

#include "platform/file.h"

namespace tavrin::terrain {

std::string diskSizeText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// The source loses its owner, so its destructor releases nothing and the bytes are given back
// once.
DownloadSpace::Claim::Claim(Claim&& other) noexcept : owner_(other.owner_), remaining_(other.remaining_) {
  other.owner_ = nullptr;
  other.remaining_ = 0;
}

DownloadSpace::Claim::~Claim() {
  if (owner_) owner_->release(remaining_);
}

void DownloadSpace::Claim::written(std::int64_t bytes) {
  // A claim with 100 bytes left that is told of 150 gives back 100, so the shared total cannot
  // drop below what other claims hold.
  const std::int64_t done = std::clamp<std::int64_t>(bytes, 0, remaining_);
  remaining_ -= done;
  if (owner_) owner_->release(done);
}

DownloadSpace::DownloadSpace(FreeSpaceQuery freeSpace, std::int64_t spareBytes)
    : freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpaceQuery(platform::freeDiskSpace)),
      spareBytes_(std::max<std::int64_t>(spareBytes, 0)) {}

core::Result<DownloadSpace::Claim> DownloadSpace::claim(const std::filesystem::path& folder, std::int64_t bytes) {
  bytes = std::max<std::int64_t>(bytes, 0);
  auto free = freeSpace_(folder);
  std::lock_guard lock(mu_);
  if (free) {
    const auto reported = static_cast<std::int64_t>(std::min<std::uint64_t>(*free, INT64_MAX));
    const std::int64_t available = std::max<std::int64_t>(reported - claimed_, 0);
    // With 500 MiB reported, 100 MiB claimed and 64 MiB spare, up to 336 MiB fits.
    if (bytes > available - spareBytes_) {
      return core::fail("not enough disk space: the download needs " + diskSizeText(bytes) + " and " +
                            diskSizeText(spareBytes_) + " kept free, " + diskSizeText(available) + " is free",
                        core::ErrorKind::noSpace);
    }
  }
  claimed_ += bytes;
  return Claim(this, bytes);
}

void DownloadSpace::release(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  claimed_ -= bytes;
}

}  // namespace tavrin::terrain
