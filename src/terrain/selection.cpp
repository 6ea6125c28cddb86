// Map selection (replace it, or add one priority map), the wanted flags it implies, and the
// status document. Lock order: selectionMu_, then mu_; the selection file is written while only
// selectionMu_ is held.
#include <algorithm>
#include <set>

#include "terrain/store.h"

namespace tavrin::terrain {

core::Status LocalDataStore::setSelectedMaps(const std::vector<std::string>& mapIDs) {
  return setMapSelection(mapIDs, "", false);
}

core::Status LocalDataStore::requestMap(std::string_view mapID) {
  return setMapSelection({std::string(mapID)}, mapID, true);
}

core::Status LocalDataStore::setMapSelection(const std::vector<std::string>& mapIDs, std::string_view priorityMap,
                                             bool merge) {
  std::lock_guard selection(selectionMu_);

  std::set<std::string, std::less<>> chosen;
  std::set<std::string, std::less<>> known;
  {
    std::shared_lock lock(mu_);
    if (merge) chosen = selectedMaps_;
    for (const auto& entry : mapFiles_) known.insert(entry.first);
  }
  if (known.empty()) return core::fail("terrain manifest is not ready");
  for (const auto& id : mapIDs) {
    if (!validTerrainMapID(id)) return core::fail("terrain map id is invalid: " + id);
    if (!known.contains(id)) return core::fail("terrain map is not in the signed manifest: " + id);
    chosen.insert(id);
  }
  if (auto saved = saveTerrainSelection(selectionPath(), std::vector<std::string>(chosen.begin(), chosen.end()));
      !saved) {
    return saved;
  }

  bool wake = false;
  {
    std::unique_lock lock(mu_);
    selectedMaps_ = chosen;
    if (!priorityMap.empty()) {
      priorityMap_ = std::string(priorityMap);
    } else if (!selectedMaps_.contains(priorityMap_)) {
      priorityMap_.clear();
    }

    markSelectedRecords();

    if (!merge) {
      wake = true;
    } else {
      static const std::vector<std::string> noPaths;
      auto paths = mapFiles_.find(priorityMap_);
      wake = aggregateMapStatus(priorityMap_, paths == mapFiles_.end() ? noPaths : paths->second, files_).state !=
             objectCached;
    }
  }
  if (wake) syncRequests_.offer();  // a full slot means a pass is already due
  return core::ok();
}

void LocalDataStore::markSelectedRecords() {
  std::set<std::string_view> wanted;
  for (const auto& id : selectedMaps_) {
    if (auto paths = mapFiles_.find(id); paths != mapFiles_.end()) wanted.insert(paths->second.begin(), paths->second.end());
  }
  totalBytes_ = 0;
  for (auto& [path, record] : files_) {
    record.selected = wanted.contains(path) || !isGridPath(path);
    if (!record.selected && record.state != objectCached) {
      record.state = objectNotSelected;
      record.cachedBytes = 0;
      record.err.clear();
    } else if (record.selected && record.state == objectNotSelected) {
      record.state = objectPending;
    }
    if (record.selected) totalBytes_ += record.file.sizeBytes;
  }
}

MapCacheStatus aggregateMapStatus(std::string_view mapID, const std::vector<std::string>& paths,
                                  const FileTable& files) {
  MapCacheStatus status;
  status.id = std::string(mapID);
  bool allCached = !paths.empty();
  bool downloading = false;
  for (const auto& path : paths) {
    auto found = files.find(path);
    if (found == files.end()) {
      allCached = false;
      continue;
    }
    const auto& record = found->second;
    status.totalBytes += record.file.sizeBytes;
    status.cachedBytes += std::min(record.cachedBytes, record.file.sizeBytes);
    status.selected = status.selected || record.selected;
    downloading = downloading || record.state == objectDownloading;
    allCached = allCached && record.state == objectCached;
    if (status.error.empty()) status.error = record.err;
  }
  if (allCached) {
    status.state = objectCached;
  } else if (!status.error.empty()) {
    status.state = objectError;
  } else if (!status.selected) {
    status.state = objectNotSelected;
  } else if (downloading) {
    status.state = objectDownloading;
  } else {
    status.state = objectPending;
  }
  return status;
}

LocalCacheStatus LocalDataStore::status() const {
  std::shared_lock lock(mu_);
  LocalCacheStatus status;
  status.state = state_;
  status.revision = revision_;
  status.mapCount = mapCount_;
  status.objectCount = static_cast<std::int64_t>(files_.size());
  status.totalBytes = totalBytes_;
  status.lastCheckedAt = lastCheckedAt_;
  status.error = lastError_;
  for (const auto& [path, record] : files_) {
    if (record.state == objectCached) ++status.cachedObjectCount;
    if (record.selected) status.cachedBytes += std::min(record.cachedBytes, record.file.sizeBytes);
  }
  // mapFiles_ is ordered by ID, so the entries come out sorted.
  status.maps.reserve(mapFiles_.size());
  for (const auto& [id, paths] : mapFiles_) {
    auto map = aggregateMapStatus(id, paths, files_);
    bool cached = map.state == objectCached;
    if (cached) ++status.cachedMapCount;
    if (map.selected) ++status.selectedMapCount;
    if (map.selected && cached) ++status.selectedCachedMapCount;
    status.maps.push_back(std::move(map));
  }
  return status;
}

}  // namespace tavrin::terrain
