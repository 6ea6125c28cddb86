#include "terrain/store.h"


#include <boost/url/parse.hpp>

#include "gateway/origin_policy.h"
#include "platform/file.h"

namespace tavrin::terrain {

namespace fs = std::filesystem;

namespace {

// https on any host, or http on a loopback host.
bool allowedManifestURL(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  if (url->scheme_id() == boost::urls::scheme::https) return true;
  return url->scheme_id() == boost::urls::scheme::http && gateway::isLoopbackHost(url->host_address());
}

// Size of a file, or -1 when it cannot be looked up.
std::int64_t fileSize(const fs::path& path) {
  auto size = platform::fileSize(path);
  return size ? *size : -1;
}

// Temporary files of writers and uploads of an earlier process that was killed before it could
// remove them. One store per user runs at a time (the instance claim comes first), so at opening
// every such file is stale; left alone, pruning would keep the uploads forever.
void removeStaleTemporaries(const fs::path& root) {
  auto removeMatching = [](const fs::path& folder, auto stale) {
    std::error_code error;
    std::vector<fs::path> found;
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
      std::string name = platform::pathText(entries->path().filename());
      std::error_code typeError;
      if (entries->symlink_status(typeError).type() == fs::file_type::regular && stale(name)) {
        found.push_back(entries->path());
      }
    }
    for (const auto& file : found) fs::remove(file, error);
  };
  removeMatching(root, [](std::string_view name) { return name.starts_with(".terrain-") && name.ends_with(".tmp"); });
  removeMatching(root / std::string(terrainObjectsName), [](std::string_view name) { return name.ends_with(".upload"); });
}

}  // namespace

LocalDataStore::LocalDataStore(fs::path root, std::string manifestURL, StoreDependencies dependencies)
    : root_(std::move(root)),
      manifestURL_(std::move(manifestURL)),
      client_(std::move(dependencies.client)),
      verify_(std::move(dependencies.verify)),
      clock_(std::move(dependencies.clock)),
      downloadSpace_(std::move(dependencies.freeSpace), dependencies.spareDiskBytes) {}

core::Result<std::shared_ptr<LocalDataStore>> newLocalDataStore(const fs::path& root, std::string manifestURL,
                                                                StoreDependencies dependencies) {
  if (!allowedManifestURL(manifestURL)) {
    return core::fail("cache manifest URL must use HTTPS or loopback HTTP", core::ErrorKind::invalid);
  }
  if (!dependencies.client || !dependencies.verify) {
    return core::fail("cache dependencies are required", core::ErrorKind::invalid);
  }
  std::error_code ec;
  fs::path absoluteRoot = fs::absolute(root, ec);
  if (ec) return core::fail("resolve " + platform::pathText(root) + ": " + ec.message());
  if (auto made = makeDirectories(absoluteRoot / std::string(terrainObjectsName), platform::Access::ownerOnly); !made) {
    return std::unexpected(made.error());
  }
  std::shared_ptr<LocalDataStore> store(
      new LocalDataStore(std::move(absoluteRoot), std::move(manifestURL), std::move(dependencies)));
  auto selection = loadTerrainSelection(store->selectionPath());
  if (!selection) return std::unexpected(selection.error());
  store->selectedMaps_.insert(selection->begin(), selection->end());
  removeStaleTemporaries(store->root_);
  store->keepSpaceReserve();
  store->restoreCachedCatalog();
  return store;
}

fs::path LocalDataStore::objectPath(std::string_view digest) const {
  return root_ / std::string(terrainObjectsName) / std::string(digest);
}

fs::path LocalDataStore::catalogPath() const { return root_ / std::string(terrainCatalogName); }

fs::path LocalDataStore::selectionPath() const { return root_ / std::string(terrainSelectionName); }

fs::path LocalDataStore::reservePath() const { return root_ / std::string(terrainReserveName); }

void LocalDataStore::keepSpaceReserve() {
  if (auto size = platform::fileSize(reservePath()); size && *size >= terrainReserveBytes) return;
  // Only from room to spare: taking the last bytes back would fill the disk again.
  if (auto room = downloadSpace_.claim(root_, terrainReserveBytes); room) (void)ensureSpaceReserve(reservePath());
}

CatalogSnapshot LocalDataStore::beginManifest(const std::vector<TerrainManifestFile>& files,
                                              const TerrainManifest& manifest) {
  std::unique_lock lock(mu_);
  CatalogSnapshot previous{std::move(revision_), mapCount_, totalBytes_, std::move(files_), mapFiles_};
  state_ = storeSyncing;
  revision_ = manifest.terrainRevision;
  mapCount_ = manifest.mapCount;
  files_.clear();
  files_.reserve(files.size());
  for (const auto& file : files) {
    CacheFileProgress record;
    record.file = file;
    bool grid = isGridPath(file.path);
    // A size check only: the full digest check follows in the pass.
    if (fileSize(objectPath(file.sha256)) == file.sizeBytes) {
      record.state = objectCached;
      record.cachedBytes = file.sizeBytes;
    } else {
      record.state = grid ? objectNotSelected : objectPending;
    }
    files_.insert_or_assign(file.path, std::move(record));
  }
  // The last index's maps hold until the new one is read, which may take a download: the grids
  // of selected maps stay readable and removable, and the status and selection keep their maps.
  markSelectedRecords();
  return previous;
}

void LocalDataStore::updateFile(std::string_view path, std::int64_t cachedBytes, std::string_view state,
                                std::string_view err) {
  std::unique_lock lock(mu_);
  auto found = files_.find(path);
  if (found == files_.end()) return;
  // Copies: the loop below overwrites the record they come from.
  const std::string digest = found->second.file.sha256;
  const std::int64_t size = found->second.file.sizeBytes;
  for (auto& [_, record] : files_) {
    if (record.file.sha256 != digest || record.file.sizeBytes != size) continue;
    record.cachedBytes = cachedBytes;
    record.state = state;
    record.err = err;
  }
}

LocalDataStore::StateView LocalDataStore::stateView() const {
  std::shared_lock lock(mu_);
  return {state_, lastError_, lastCheckedAt_};
}

}  // namespace tavrin::terrain
