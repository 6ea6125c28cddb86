// The cache status document that the web app polls: the store's state, counts and byte totals,
// and one entry per map with a state aggregated from the map's objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/time_text.h"

namespace tavrin::terrain {

struct MapCacheStatus {
  std::string id;
  std::string state;  // "cached", "error", "not-selected", "downloading" or "pending"
  std::int64_t cachedBytes = 0;
  std::int64_t totalBytes = 0;
  std::string error;  // the first error among the map's records; omitted when empty
  bool selected = false;
};

struct LocalCacheStatus {
  std::string state;
  std::string revision;  // omitted when empty
  std::int64_t mapCount = 0;
  std::int64_t cachedMapCount = 0;
  std::int64_t selectedMapCount = 0;
  std::int64_t selectedCachedMapCount = 0;
  std::int64_t objectCount = 0;
  std::int64_t cachedObjectCount = 0;
  std::int64_t totalBytes = 0;
  std::int64_t cachedBytes = 0;
  std::vector<MapCacheStatus> maps;  // sorted by id
  core::SystemTime lastCheckedAt{};  // omitted while zero
  std::string error;                 // omitted when empty
};

// Compact JSON, members in their fixed order, HTML-safe strings, ended by a line feed.
std::string cacheStatusJSON(const LocalCacheStatus& status);

}  // namespace tavrin::terrain
