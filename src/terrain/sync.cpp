// The synchronisation task and its passes: fetch and check the manifest, install its tables,
// apply the index, store the catalog, prune strays, then let four workers make every selected
// object present and verified. A failed pass keeps the previous catalog.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/file.h"
#include "terrain/store.h"

namespace tavrin::terrain {

namespace {

constexpr int downloadWorkers = 4;
// "Some resources have not finished caching."
constexpr std::string_view incompleteCacheNotice = "部分资源尚未完成缓存";

// Runs `action` when the scope ends, on every way out.
template <class Action>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
  ~AtScopeEnd() { action_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Action action_;
};

}  // namespace

// ---- The task ----

LocalDataStore::~LocalDataStore() {
  stop();
  if (task_.joinable()) task_.join();
}

void LocalDataStore::start(const core::Context& context, std::chrono::steady_clock::duration period) {
  std::lock_guard lock(taskMu_);
  if (taskStarted_) return;
  taskStarted_ = true;
  taskRunning_ = true;
  taskCancel_ = std::make_unique<core::CancelSource>(context);
  task_ = std::thread([this, taskContext = taskCancel_->context(), period] {
    runSyncTask(taskContext, period);
    {
      std::lock_guard ended(taskMu_);
      taskRunning_ = false;
    }
    taskEnded_.notify_all();
  });
}

void LocalDataStore::waitStopped() {
  std::unique_lock lock(taskMu_);
  taskEnded_.wait(lock, [this] { return !taskRunning_; });
}

void LocalDataStore::stop() {
  core::CancelSource* cancel = nullptr;
  {
    std::lock_guard lock(taskMu_);
    cancel = taskCancel_.get();  // never replaced once set
  }
  if (cancel) cancel->cancel();
  waitStopped();
}

void LocalDataStore::runSyncTask(const core::Context& context, std::chrono::steady_clock::duration period) {
  syncOnce(context);
  auto nextTick = std::chrono::steady_clock::now() + period;
  while (!context.done()) {
    bool requested = syncRequests_.waitUntil(context, nextTick);
    if (context.done()) break;
    if (!requested) {
      // A tick. Ticks missed during a long pass collapse into this one pass.
      auto now = std::chrono::steady_clock::now();
      while (nextTick <= now) nextTick += period;
    }
    syncOnce(context);
  }
}

std::uint64_t LocalDataStore::completedPasses() const {
  std::lock_guard lock(passMu_);
  return completedPasses_;
}

bool LocalDataStore::waitForPasses(std::uint64_t count, std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(passMu_);
  return passEnded_.wait_for(lock, timeout, [&] { return completedPasses_ >= count; });
}

// ---- One pass ----

void LocalDataStore::syncOnce(const core::Context& context) {
  AtScopeEnd countPass([this] {
    {
      std::lock_guard lock(passMu_);
      ++completedPasses_;
    }
    passEnded_.notify_all();
  });

  setChecking();
  auto fetched = fetchManifest(context);
  if (!fetched) {
    setSyncError(fetched.error());
    return;
  }
  const auto files = cacheableManifestFiles(fetched->manifest);
  auto snapshot = beginManifest(files, fetched->manifest);

  const TerrainManifestFile* indexEntry = manifestFileByPath(files, "index.json");
  if (!indexEntry) {
    restoreCatalogAfterFailure(std::move(snapshot), core::Error("terrain manifest is missing index.json"));
    return;
  }
  if (auto ensured = ensureManifestFile(context, *indexEntry); !ensured) {
    updateFile(indexEntry->path, 0, objectError, ensured.error().message());
    restoreCatalogAfterFailure(std::move(snapshot), ensured.error());
    return;
  }
  auto mapTable = readVerifiedTerrainIndex(*indexEntry, fetched->manifest.mapCount, files);
  if (!mapTable) {
    restoreCatalogAfterFailure(std::move(snapshot), mapTable.error());
    return;
  }
  applyTerrainIndex(std::move(*mapTable));
  // An unchanged catalog is not written again, so that a full disk does not fail every pass.
  if (auto saved = saveCatalogIfChanged(catalogPath(), fetched->raw); !saved) {
    restoreCatalogAfterFailure(std::move(snapshot), saved.error());
    return;
  }
  pruneUnknownObjects();

  std::set<std::string, std::less<>> claimedDigests;
  {
    // Plain threads, joined on every way out: std::jthread brings in libstdc++'s atomic waits,
    // which lose wake-ups in the Windows build.
    std::vector<std::thread> workers;
    AtScopeEnd joinWorkers([&] {
      for (auto& worker : workers) worker.join();
    });
    for (int i = 0; i < downloadWorkers; ++i) {
      workers.emplace_back([&] {
        while (!context.done()) {
          auto entry = nextDownload(files, claimedDigests);
          if (!entry) return;
          if (auto ensured = ensureManifestFile(context, *entry); !ensured) {
            updateFile(entry->path, 0, objectError, ensured.error().message());
          }
        }
      });
    }
  }  // the workers are joined here

  if (auto cancelled = context.err()) {
    setSyncError(*cancelled);
  } else {
    finishSync();
    keepSpaceReserve();  // given up on a full disk; made again once there is room
  }
}

std::optional<TerrainManifestFile> LocalDataStore::nextDownload(const std::vector<TerrainManifestFile>& files,
                                                                std::set<std::string, std::less<>>& claimedDigests) {
  std::unique_lock lock(mu_);
  auto qualifies = [&](const TerrainManifestFile& file) {
    auto record = files_.find(file.path);
    return record != files_.end() && record->second.selected && !claimedDigests.contains(file.sha256);
  };
  auto claim = [&](const TerrainManifestFile& file) {
    claimedDigests.insert(file.sha256);
    return std::optional<TerrainManifestFile>(file);
  };

  if (!priorityMap_.empty()) {
    if (auto priority = mapFiles_.find(priorityMap_); priority != mapFiles_.end()) {
      const auto& paths = priority->second;
      for (const auto& file : files) {
        bool inPriorityMap = std::find(paths.begin(), paths.end(), file.path) != paths.end();
        if (inPriorityMap && qualifies(file)) return claim(file);
      }
    }
  }
  for (const auto& file : files) {
    if (qualifies(file)) return claim(file);
  }
  return std::nullopt;
}

void LocalDataStore::pruneUnknownObjects() { pruneUnknownObjects(listFolder(root_ / terrainObjectsName)); }

void LocalDataStore::pruneUnknownObjects(const FolderListing& objects) {
  if (!objects) return;  // a folder listed in part would make every unlisted object look stray
  std::set<std::string, std::less<>> known;
  {
    std::shared_lock lock(mu_);
    for (const auto& [path, record] : files_) known.insert(record.file.sha256);
  }
  for (const auto& entry : *objects) {
    std::error_code typeError;
    if (entry.symlink_status(typeError).type() == std::filesystem::file_type::directory) continue;
    std::string name = platform::pathText(entry.path().filename());
    if (name.ends_with(".upload")) continue;  // an upload in progress
    std::string_view digest = name;
    if (digest.ends_with(".part")) digest.remove_suffix(5);
    if (validSHA256(digest) && known.contains(digest)) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

// ---- State changes ----

void LocalDataStore::setChecking() {
  std::unique_lock lock(mu_);
  state_ = storeChecking;
  lastError_.clear();
}

void LocalDataStore::finishSync() {
  std::unique_lock lock(mu_);
  lastCheckedAt_ = now();
  state_ = storeReady;
  lastError_.clear();
  bool incomplete = std::any_of(files_.begin(), files_.end(), [](const auto& entry) {
    return entry.second.selected && entry.second.state != objectCached;
  });
  if (incomplete) {
    state_ = storeDegraded;
    lastError_ = incompleteCacheNotice;
  }
}

void LocalDataStore::setSyncError(const core::Error& error) {
  std::unique_lock lock(mu_);
  state_ = storeDegraded;
  lastError_ = error.message();
  lastCheckedAt_ = now();
}

void LocalDataStore::restoreCatalogAfterFailure(CatalogSnapshot previous, const core::Error& error) {
  if (previous.files.empty() || previous.mapFiles.empty()) {
    // No usable previous catalog: the new manifest's tables stay.
    setSyncError(error);
    return;
  }
  std::unique_lock lock(mu_);
  // Removals and uploads during the pass changed the records of the pass's tables only.
  std::unordered_map<std::string_view, const CacheFileProgress*> current;
  for (const auto& [path, record] : files_) current.emplace(record.file.sha256, &record);
  for (auto& [path, record] : previous.files) {
    auto same = current.find(record.file.sha256);
    if (same == current.end() || same->second->file.sizeBytes != record.file.sizeBytes) continue;
    record.cachedBytes = same->second->cachedBytes;
    record.state = same->second->state;
    record.err = same->second->err;
  }
  state_ = storeDegraded;
  lastError_ = error.message();
  revision_ = std::move(previous.revision);
  mapCount_ = previous.mapCount;
  lastCheckedAt_ = now();
  files_ = std::move(previous.files);
  mapFiles_ = std::move(previous.mapFiles);
  markSelectedRecords();  // a selection made during the pass holds for the restored maps too
}

}  // namespace tavrin::terrain
