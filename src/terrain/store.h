// The terrain store: the on-disk cache of signed terrain data and the one in-memory record that
// synchronisation, selection, status and the cache API all work on. One instance per process,
// shared by the synchronisation task and every HTTP request task.
//
// Locks: `mu_` (reader/writer) guards every field from `state_` to `mapFiles_` and the progress
// records in `files_`; `selectionMu_` serialises selection changes. When both are needed,
// `selectionMu_` is taken first, and `mu_` is never held while taking `selectionMu_`. File and
// network work is done without `mu_`, except the size queries of `beginManifest`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time_text.h"
#include "terrain/cache_status.h"
#include "terrain/download_space.h"
#include "terrain/manifest.h"
#include "terrain/object_file.h"
#include "terrain/signature.h"
#include "terrain/store_files.h"
#include "terrain/sync_requests.h"
#include "terrain/terrain_index.h"

namespace tavrin::http {
class Client;
class BodyReader;
}

namespace tavrin::terrain {

// Store states.
inline constexpr std::string_view storeChecking = "checking";
inline constexpr std::string_view storeSyncing = "syncing";
inline constexpr std::string_view storeReady = "ready";
inline constexpr std::string_view storeDegraded = "degraded";

// Object states.
inline constexpr std::string_view objectPending = "pending";
inline constexpr std::string_view objectDownloading = "downloading";
inline constexpr std::string_view objectCached = "cached";
inline constexpr std::string_view objectError = "error";
inline constexpr std::string_view objectNotSelected = "not-selected";

// Progress of one manifest entry. Entries naming the same object (same digest and size) always
// carry the same `cachedBytes`, `state` and `err` (see `updateFile`).
struct CacheFileProgress {
  TerrainManifestFile file;
  std::int64_t cachedBytes = 0;  // full size when cached, bytes so far while downloading, else 0
  std::string state;             // one of the object states above
  std::string err;               // last download failure, empty otherwise
  bool selected = false;         // metadata always; a grid while a selected map lists it
};

// Hashes a path given as any string type, so that a lookup copies nothing.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

// Manifest path → progress, one record per entry except "manifest.json". Unordered: every
// status document looks up each path of every map, and no reader depends on the order.
using FileTable = std::unordered_map<std::string, CacheFileProgress, PathHash, std::equal_to<>>;

// What a failed pass rolls back to.
struct CatalogSnapshot {
  std::string revision;
  std::int64_t mapCount = 0;
  std::int64_t totalBytes = 0;
  FileTable files;
  MapTable mapFiles;
};

using StoreClock = std::function<core::SystemTime()>;

struct StoreDependencies {
  std::shared_ptr<http::Client> client;  // manifest and object downloads
  ManifestVerifier verify;               // the signature check
  StoreClock clock;                      // the system clock when empty
  FreeSpaceQuery freeSpace;              // the platform's query when empty
  std::int64_t spareDiskBytes = defaultSpareDiskBytes;  // left free beside the downloads
};

class LocalDataStore {
 public:
  LocalDataStore(const LocalDataStore&) = delete;
  LocalDataStore& operator=(const LocalDataStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::string& manifestURL() const { return manifestURL_; }
  // root/objects/<digest>
  std::filesystem::path objectPath(std::string_view digest) const;

  // ---- Index and catalog (catalog.cpp) ----

  // Verifies the index object on disk and checks it against the manifest.
  core::Result<MapTable> readVerifiedTerrainIndex(const TerrainManifestFile& indexEntry, std::int64_t mapCount,
                                                  const std::vector<TerrainManifestFile>& files) const;
  // Installs the map table and recomputes which records are wanted.
  void applyTerrainIndex(MapTable mapFiles);
  CatalogSnapshot catalogSnapshot() const;
  // The catalog file's bytes after a fresh structural and signature check. A missing file keeps
  // its not-found kind.
  core::Result<std::string> readCatalog() const;

  // ---- Progress (store.cpp) ----

  // Installs a new manifest's records: sizes on disk decide "cached"; state becomes "syncing".
  // The map table stays the last index's until the pass applies the new one.
  // Returns the catalog it replaced, which a failed pass puts back.
  CatalogSnapshot beginManifest(const std::vector<TerrainManifestFile>& files, const TerrainManifest& manifest);
  // Sets the progress of every record naming the same object as `path`'s record.
  void updateFile(std::string_view path, std::int64_t cachedBytes, std::string_view state, std::string_view err);

  // The store state and last error, for callers that need no full status document.
  struct StateView {
    std::string state;
    std::string lastError;
    core::SystemTime lastCheckedAt{};
  };
  StateView stateView() const;

  // ---- Synchronisation (sync.cpp, download.cpp): started once by start-up after the listener is up ----

  // Runs the synchronisation task on a thread of its own: a pass at once, then one every `period`
  // and one after each request; passes never overlap. The task ends after its current pass when
  // `context` ends (which also aborts the downloads in flight) or `stop` is called. Call once.
  void start(const core::Context& context, std::chrono::steady_clock::duration period = std::chrono::hours(6));
  // Waits until the task's thread has ended; returns at once when it was never started.
  void waitStopped();
  // Cancels the task and waits for it. Idempotent; the destructor calls it.
  void stop();
  ~LocalDataStore();
  // Asks for one more pass without waiting: any number of requests during a pass give one more.
  void requestSync() { syncRequests_.offer(); }
  // Empties the request slot; true when a pass had been asked for (for callers that run passes
  // themselves instead of `start`).
  bool takeSyncRequest() { return syncRequests_.tryTake(); }
  // Passes ended so far, and a bounded wait until at least `count` have ended.
  std::uint64_t completedPasses() const;
  bool waitForPasses(std::uint64_t count, std::chrono::steady_clock::duration timeout) const;

  // Steps of a pass, public so that each can be exercised on its own.
  void syncOnce(const core::Context& context);
  struct FetchedManifest {
    std::string raw;  // the bytes as downloaded, stored as the catalog
    TerrainManifest manifest;
  };
  core::Result<FetchedManifest> fetchManifest(const core::Context& context) const;
  // Makes one object present and verified, resuming from its ".part" file.
  core::Status ensureManifestFile(const core::Context& context, const TerrainManifestFile& entry);
  // The next selected object no worker of this pass has taken; the priority map's files first.
  std::optional<TerrainManifestFile> nextDownload(const std::vector<TerrainManifestFile>& files,
                                                  std::set<std::string, std::less<>>& claimedDigests);
  // Deletes files in root/objects that no record names; uploads in progress are kept. Nothing is
  // deleted when the folder could not be listed in full.
  void pruneUnknownObjects();
  void pruneUnknownObjects(const FolderListing& objects);
  void setChecking();
  void finishSync();
  void setSyncError(const core::Error& error);
  // Puts back the catalog that `beginManifest` replaced, as changed since: the current selection
  // decides its wanted flags, and what the pass's tables know of an object (removed, uploaded,
  // failed) holds for the same object in the restored ones.
  void restoreCatalogAfterFailure(CatalogSnapshot previous, const core::Error& error);

  // ---- Selection and status (selection.cpp) ----

  // Replaces the selection with `mapIDs` (all known to the index).
  core::Status setSelectedMaps(const std::vector<std::string>& mapIDs);
  // Adds one map to the selection and makes it the priority map.
  core::Status requestMap(std::string_view mapID);
  core::Status setMapSelection(const std::vector<std::string>& mapIDs, std::string_view priorityMap, bool merge);
  // A consistent snapshot taken under one read lock.
  LocalCacheStatus status() const;

  // ---- Cache objects (objects.cpp): only wanted objects of the current manifest are reachable ----

  // A not-found error when the digest is not allowed or the file is missing.
  core::Result<ObjectFile> readObject(std::string_view digest) const;
  // Streams `body` into a ".upload" file while hashing it; moved into place only when its digest
  // matches. Nothing is left behind on refusal.
  core::Status putObject(const core::Context& context, std::string_view digest, http::BodyReader& body);
  // Deletes the object and marks its records; a selected object is fetched again by a new pass.
  core::Status removeObject(std::string_view digest);
  // Some record has this digest and is selected or metadata.
  bool allowsDigest(std::string_view digest) const;

 private:
  friend core::Result<std::shared_ptr<LocalDataStore>> newLocalDataStore(const std::filesystem::path&,
                                                                         std::string, StoreDependencies);
  LocalDataStore(std::filesystem::path root, std::string manifestURL, StoreDependencies dependencies);

  core::SystemTime now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  std::filesystem::path catalogPath() const;
  std::filesystem::path selectionPath() const;
  std::filesystem::path reservePath() const;
  // Makes the space reserve again when it is missing and the disk has room to spare for it.
  void keepSpaceReserve();
  // Writes the selection; on a full disk gives up the space reserve, and then, for a change that
  // wants fewer grids, the files of the grids it no longer wants (noted in `freed`).
  core::Status saveSelectionMakingRoom(const std::set<std::string, std::less<>>& chosen, bool selectsLess,
                                       std::set<std::string>& freed);
  // Deletes the object files (and partial downloads) of grids no map of `chosen` lists; the
  // digests whose objects are gone.
  std::set<std::string> removeUnwantedGridFiles(const std::set<std::string, std::less<>>& chosen);
  // Installs the last verified catalog at construction, before any network access; silent.
  void restoreCachedCatalog();
  // Recomputes the wanted flags, object states and byte total from `selectedMaps_`; under mu_.
  void markSelectedRecords();

  // Fixed after construction; read without locks.
  const std::filesystem::path root_;
  const std::string manifestURL_;
  const std::shared_ptr<http::Client> client_;
  const ManifestVerifier verify_;
  const StoreClock clock_;
  DownloadSpace downloadSpace_;  // has its own lock
  SyncRequests syncRequests_;  // wakes the synchronisation task; senders never wait

  mutable std::shared_mutex mu_;
  std::mutex selectionMu_;  // taken before mu_, never after

  // Guarded by mu_.
  std::string state_{storeChecking};
  std::string revision_;        // terrain_revision of the manifest in use
  std::int64_t mapCount_ = 0;   // map_count while installing, then the index's map count
  std::int64_t totalBytes_ = 0; // size_bytes summed over the selected records
  core::SystemTime lastCheckedAt_{};  // end of the last pass; zero until then
  std::string lastError_;
  FileTable files_;
  std::set<std::string, std::less<>> selectedMaps_;  // persisted in terrain-selection.json
  std::string priorityMap_;                          // fetched first; not persisted
  MapTable mapFiles_;

  // The synchronisation task (sync.cpp).
  void runSyncTask(const core::Context& context, std::chrono::steady_clock::duration period);
  std::mutex taskMu_;
  std::condition_variable taskEnded_;
  bool taskStarted_ = false;
  bool taskRunning_ = false;
  std::unique_ptr<core::CancelSource> taskCancel_;
  std::thread task_;
  mutable std::mutex passMu_;
  mutable std::condition_variable passEnded_;
  std::uint64_t completedPasses_ = 0;
};

// The status of one map from its records, in list order (a missing record counts as not cached).
MapCacheStatus aggregateMapStatus(std::string_view mapID, const std::vector<std::string>& paths,
                                  const FileTable& files);

// Checks the manifest address (https, or http on a loopback host) and the dependencies, creates
// root/objects (0700), loads the selection, removes the temporary and upload files that a killed
// process left behind, and restores the last verified catalog. Call only while this process
// holds the single-instance claim: an upload of another store on the same root would be removed.
core::Result<std::shared_ptr<LocalDataStore>> newLocalDataStore(const std::filesystem::path& root,
                                                                std::string manifestURL,
                                                                StoreDependencies dependencies);

// The store of this user: <cache>/Tavrin/TavrinTerrain, the build's terrain host, a client with
// a 30-minute limit per request that keeps the system proxy and never follows redirects, and
// the build's trusted keys. Start-up logs a failure and runs on without a cache.
core::Result<std::shared_ptr<LocalDataStore>> openDefaultLocalDataStore();

}  // namespace tavrin::terrain
