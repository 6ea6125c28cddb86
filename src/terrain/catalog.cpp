// The terrain index and the catalog: reading and checking the index, installing its map table,
// and the verified manifest kept on disk as terrain-catalog.json.
#include "terrain/store.h"

namespace tavrin::terrain {

// Works from the object on disk and changes nothing in the store; the caller installs the returned
// table with applyTerrainIndex.
core::Result<MapTable> LocalDataStore::readVerifiedTerrainIndex(const TerrainManifestFile& indexEntry,
                                                                std::int64_t mapCount,
                                                                const std::vector<TerrainManifestFile>& files) const {
  auto path = objectPath(indexEntry.sha256);
  auto check = verifyDiskObject(path, indexEntry.sizeBytes, indexEntry.sha256);
  if (!check.matches) {
    std::string message = "terrain index verification failed";
    if (check.error) message += "\n" + check.error->message();
    return core::fail(std::move(message), core::ErrorKind::invalid);
  }
  // An object that matches its manifest entry may still exceed the metadata limit, in which case
  // this read fails.
  auto bytes = readFileLimited(path, maxMetadataBytes);
  if (!bytes || std::int64_t(bytes->size()) != indexEntry.sizeBytes) {
    return core::fail("terrain index is unavailable or oversized", core::ErrorKind::invalid);
  }
  return checkTerrainIndex(*bytes, mapCount, files);
}

// Rebuilds selection and totals from scratch in two passes: the first deselects every grid and
// selects all other files, the second selects the grids of the chosen maps. With 100 bytes of
// other files, a chosen map of 400 and an unchosen one of 900, the total is 500.
void LocalDataStore::applyTerrainIndex(MapTable mapFiles) {
  std::unique_lock lock(mu_);
  mapFiles_ = std::move(mapFiles);
  mapCount_ = std::int64_t(mapFiles_.size());
  totalBytes_ = 0;
  for (auto& [path, record] : files_) {
    if (isGridPath(path)) {
      record.selected = false;
      // A cached grid stays cached when deselected, so selecting its map again does not send it
      // back to pending.
      if (record.state != objectCached) {
        record.state = objectNotSelected;
        record.cachedBytes = 0;
        record.err.clear();
      }
    } else {
      record.selected = true;
      totalBytes_ += record.file.sizeBytes;
    }
  }
  for (const auto& [id, paths] : mapFiles_) {
    if (!selectedMaps_.contains(id)) continue;
    for (const auto& path : paths) {
      auto found = files_.find(path);
      // A path without a record is skipped; this method only updates records and adds none.
      if (found == files_.end()) continue;
      auto& record = found->second;
      record.selected = true;
      totalBytes_ += record.file.sizeBytes;
      if (record.state == objectNotSelected) record.state = objectPending;
    }
  }
}

// Copies everything under one shared lock, so the revision, totals and tables belong together and
// the caller can use them without the lock.
CatalogSnapshot LocalDataStore::catalogSnapshot() const {
  std::shared_lock lock(mu_);
  return {revision_, mapCount_, totalBytes_, files_, mapFiles_};
}

// Checks structure and signature again on every read, then returns the bytes as stored, not
// written anew.
core::Result<std::string> LocalDataStore::readCatalog() const {
  auto bytes = readFileLimited(catalogPath(), maxMetadataBytes);
  if (!bytes) {
    if (bytes.error().is(core::ErrorKind::tooLarge)) {
      return core::fail("terrain catalog is unavailable or oversized", core::ErrorKind::invalid);
    }
    // Passed on unchanged, because the catalog route tells a missing file by its error kind.
    return std::unexpected(bytes.error());
  }
  if (bytes->empty()) return core::fail("terrain catalog is unavailable or oversized", core::ErrorKind::invalid);
  auto manifest = parseTerrainManifest(*bytes);
  if (!manifest) return core::fail("terrain catalog is invalid", core::ErrorKind::invalid);
  if (auto valid = validateTerrainManifest(*manifest); !valid) return std::unexpected(valid.error());
  if (auto trusted = verify_(*manifest); !trusted) return std::unexpected(trusted.error());
  return std::move(*bytes);
}

// A missing or unacceptable catalog is no error here: the method returns without touching the
// store.
void LocalDataStore::restoreCachedCatalog() {
  auto bytes = readFileLimited(catalogPath(), maxMetadataBytes);
  if (!bytes || bytes->empty()) return;
  auto manifest = parseTerrainManifest(*bytes);
  if (!manifest || !validateTerrainManifest(*manifest) || !verify_(*manifest)) return;
  auto files = cacheableManifestFiles(*manifest);
  const TerrainManifestFile* indexEntry = manifestFileByPath(files, "index.json");
  if (!indexEntry) return;

  // Must come before applyTerrainIndex, which works on the records already in files_.
  beginManifest(files, *manifest);
  auto table = readVerifiedTerrainIndex(*indexEntry, manifest->mapCount, files);
  if (table) {
    applyTerrainIndex(std::move(*table));
    // Taken only now because applyTerrainIndex locks mu_ itself; holding it across that call would
    // lock it twice on one thread.
    std::unique_lock lock(mu_);
    state_ = storeReady;
  } else {
    // No usable maps until the first pass; state, revision and map count stay the catalog's.
    std::unique_lock lock(mu_);
    files_.clear();
    mapFiles_.clear();
  }
}

}  // namespace tavrin::terrain
