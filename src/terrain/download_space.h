// Room on the disk for the downloads of a pass. Each download claims the bytes it still has to
// fetch before it starts, and starts only when they fit in the free space beside what the other
// downloads in flight have claimed and not yet written, and beside a spare that the store's own
// small files and the rest of the player's system keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/error.h"

namespace tavrin::terrain {

// The bytes that may still be written in a folder (the platform's query; tests inject their own).
using FreeSpaceQuery = std::function<core::Result<std::uint64_t>(const std::filesystem::path&)>;

// Left free beside the downloads: a catalog rewrite (up to 4 MiB), the selection, and room for
// the rest of the system, which a cache must never starve.
inline constexpr std::int64_t defaultSpareDiskBytes = std::int64_t{64} << 20;

// "812 bytes", "64.0 KiB", "2.5 MiB", "1.2 GiB".
std::string diskSizeText(std::int64_t bytes);

class DownloadSpace {
 public:
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();
    // `bytes` more of the claim are on disk now, and so counted by the free space itself.
    void written(std::int64_t bytes);

   private:
    friend class DownloadSpace;
    Claim(DownloadSpace* owner, std::int64_t bytes) : owner_(owner), remaining_(bytes) {}
    DownloadSpace* owner_;
    std::int64_t remaining_;
  };

  // An empty query uses the platform's.
  DownloadSpace(FreeSpaceQuery freeSpace, std::int64_t spareBytes);

  // Claims `bytes` for a download into `folder`. When they do not fit, an error of kind noSpace
  // that says how much is needed and how much is free. When the free space cannot be read, the
  // download goes ahead: a full disk then shows as its write error.
  core::Result<Claim> claim(const std::filesystem::path& folder, std::int64_t bytes);

 private:
  void release(std::int64_t bytes);

  const FreeSpaceQuery freeSpace_;
  const std::int64_t spareBytes_;
  std::mutex mu_;
  std::int64_t claimed_ = 0;  // claimed by downloads in flight and not yet written
};

}  // namespace tavrin::terrain
