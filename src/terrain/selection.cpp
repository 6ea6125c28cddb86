// Map selection (replace it, or add one priority map), the wanted flags it implies, and the
// status document. Lock order: selectionMu_, then mu_; the selection file is written while only
// selectionMu_ is held.
#include <algorithm>
#include <set>

#include "platform/file.h"
#include "terrain/store.h"

namespace tavrin::terrain {

namespace fs = std::filesystem;

// Replaces the whole selection; an empty list deselects all maps, and a priority map that is no
// longer selected is cleared.
core::Status LocalDataStore::setSelectedMaps(const std::vector<std::string>& mapIDs) {
  return setMapSelection(mapIDs, "", false);
}

// Merges one map into the current selection and makes it the priority map, replacing an earlier
// priority; the maps already chosen stay.
core::Status LocalDataStore::requestMap(std::string_view mapID) {
  return setMapSelection({std::string(mapID)}, mapID, true);
}

core::Status LocalDataStore::setMapSelection(const std::vector<std::string>& mapIDs, std::string_view priorityMap,
                                             bool merge) {
  // Held to the end, so the selection copied below cannot change before it is written back, and
  // the file and selectedMaps_ take concurrent changes in the same order.
  std::lock_guard selection(selectionMu_);

  std::set<std::string, std::less<>> chosen;
  std::set<std::string, std::less<>> before;
  std::set<std::string, std::less<>> known;
  {
    std::shared_lock lock(mu_);
    before = selectedMaps_;
    if (merge) chosen = selectedMaps_;
    for (const auto& entry : mapFiles_) known.insert(entry.first);
  }
  if (known.empty()) return core::fail("terrain manifest is not ready", core::ErrorKind::invalid);
  for (const auto& id : mapIDs) {
    if (!validTerrainMapID(id)) return core::fail("terrain map id is invalid: " + id, core::ErrorKind::invalid);
    if (!known.contains(id)) {
      return core::fail("terrain map is not in the signed manifest: " + id, core::ErrorKind::invalid);
    }
    chosen.insert(id);
  }
  // True when chosen adds nothing to before: {a, c} after {a, b, c} gives true, {a, d} gives
  // false, and an unchanged selection also gives true. std::includes needs both ranges sorted,
  // which std::set provides.
  const bool selectsLess = std::includes(before.begin(), before.end(), chosen.begin(), chosen.end());
  std::set<std::string> freed;  // digests whose files were given up to make room
  if (auto saved = saveSelectionMakingRoom(chosen, selectsLess, freed); !saved) return saved;

  bool wake = false;
  {
    std::unique_lock lock(mu_);
    for (auto& [path, record] : files_) {
      // Given up for room: no longer cached; markSelectedRecords clears the rest.
      if (freed.contains(record.file.sha256)) record.state = objectNotSelected;
    }
    selectedMaps_ = chosen;
    // A request sets the priority; a replacement keeps the old priority only while that map is
    // still selected.
    if (!priorityMap.empty()) {
      priorityMap_ = std::string(priorityMap);
    } else if (!selectedMaps_.contains(priorityMap_)) {
      priorityMap_.clear();
    }

    // Must follow the assignment to selectedMaps_, which it reads to work out each record's flag.
    markSelectedRecords();

    // A replacement always asks for a pass. A merge asks only if the requested map is not fully
    // cached, so requesting a complete map causes no work.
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

// Tries the save up to three times: as things stand, after giving up the space reserve, and, only
// for a selection that adds no map, after deleting unwanted grids. An error other than a full disk
// is returned at once. The third step alone fills freed, from which the caller resets the records.
core::Status LocalDataStore::saveSelectionMakingRoom(const std::set<std::string, std::less<>>& chosen,
                                                     bool selectsLess, std::set<std::string>& freed) {
  const std::vector<std::string> ids(chosen.begin(), chosen.end());
  auto fullDisk = [](const core::Status& saved) { return !saved && saved.error().is(core::ErrorKind::noSpace); };
  auto saved = saveTerrainSelection(selectionPath(), ids);
  if (!fullDisk(saved)) return saved;
  (void)platform::removeFile(reservePath());  // made again by a pass that finds room
  saved = saveTerrainSelection(selectionPath(), ids);
  if (!fullDisk(saved) || !selectsLess) return saved;
  // Wanting less must never fail for want of room: the grids given up make it.
  freed = removeUnwantedGridFiles(chosen);
  return saveTerrainSelection(selectionPath(), ids);
}

// Deletes the grid objects that no chosen map needs and returns the digests whose file is gone. A
// file that could not be removed is left out, so its record keeps its state. The deletions run
// after mu_ is released, hence unwanted holds copies while the sets inside the lock hold views
// into the tables.
std::set<std::string> LocalDataStore::removeUnwantedGridFiles(const std::set<std::string, std::less<>>& chosen) {
  std::set<std::string> unwanted;
  {
    std::shared_lock lock(mu_);
    std::set<std::string_view> wantedPaths;
    for (const auto& id : chosen) {
      if (auto paths = mapFiles_.find(id); paths != mapFiles_.end()) wantedPaths.insert(paths->second.begin(), paths->second.end());
    }
    // Objects are stored by digest, so two paths can share one file. If grids a and b have the
    // same digest and only a is wanted, the digest is kept and the file stays.
    std::set<std::string_view> keptDigests;
    for (const auto& [path, record] : files_) {
      if (!isGridPath(path) || wantedPaths.contains(path)) keptDigests.insert(record.file.sha256);
    }
    for (const auto& [path, record] : files_) {
      if (!keptDigests.contains(record.file.sha256)) unwanted.insert(record.file.sha256);
    }
  }
  std::set<std::string> gone;
  for (const auto& digest : unwanted) {
    fs::path object = objectPath(digest);
    auto removed = platform::removeFile(object);
    // A file that was already missing counts as gone too, since its record must not stay cached.
    if (removed || removed.error().is(core::ErrorKind::notFound)) gone.insert(digest);
    object += ".part";
    (void)platform::removeFile(object);
  }
  return gone;
}

// Recomputes the selected flags and totalBytes_ from selectedMaps_ and mapFiles_. It takes no lock
// itself, so the caller must hold mu_ exclusively. Run it whenever the selection or the file table
// changes.
void LocalDataStore::markSelectedRecords() {
  std::set<std::string_view> wanted;
  for (const auto& id : selectedMaps_) {
    if (auto paths = mapFiles_.find(id); paths != mapFiles_.end()) wanted.insert(paths->second.begin(), paths->second.end());
  }
  totalBytes_ = 0;
  for (auto& [path, record] : files_) {
    record.selected = wanted.contains(path) || !isGridPath(path);
    // An unselected object that is cached keeps its state, so selecting it again needs no new
    // download; other unselected records lose their progress and error. A selected record changes
    // only from not selected to pending, which leaves downloads and errors as they were.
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

// Folds the records of one map into a single status; the caller must hold mu_ if files is the
// store's table. With files of 100 and 50 bytes, the first cached and the second downloading at
// 20, the result is 120 of 150 bytes and downloading.
MapCacheStatus aggregateMapStatus(std::string_view mapID, const std::vector<std::string>& paths,
                                  const FileTable& files) {
  MapCacheStatus status;
  status.id = std::string(mapID);
  // A map without paths must not pass for cached, which the loop alone would allow.
  bool allCached = !paths.empty();
  bool downloading = false;
  for (const auto& path : paths) {
    auto found = files.find(path);
    // A path without a record adds no bytes but keeps the map from counting as cached.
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
  // The order is the precedence: a complete map reads as cached even if unselected, and an error
  // on one file outranks a download still running on another.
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

// One shared lock covers the whole copy, so counts, bytes and map entries belong to the same
// moment.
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
    // Cached objects count whether selected or not, while the byte sums cover selected records
    // only, to match totalBytes_.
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
