// The terrain store: the on-disk cache of signed terrain data and the one in-memory record that
// synchronisation, selection, status and the cache API all work on. One instance per process,
// shared by the synchronisation task and every HTTP request task.
//
// Locks: `mu_` (reader/writer) guards every field from `state_` to `mapFiles_` and the progress
// records in `files_`; `selectionMu_` serialises selection changes. When both are needed,
// `selectionMu_` is taken first, and `mu_` is never held while taking `selectionMu_`. File and
// network work is done without `mu_`, except the size queries of `beginManifest`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time_text.h"
#include "terrain/manifest.h"
#include "terrain/signature.h"
#include "terrain/store_files.h"
#include "terrain/sync_requests.h"
#include "terrain/terrain_index.h"

namespace tavrin::http {
class Client;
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

// Manifest path → progress, one record per entry except "manifest.json".
using FileTable = std::map<std::string, CacheFileProgress, std::less<>>;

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
  void beginManifest(const std::vector<TerrainManifestFile>& files, const TerrainManifest& manifest);
  // Sets the progress of every record naming the same object as `path`'s record.
  void updateFile(std::string_view path, std::int64_t cachedBytes, std::string_view state, std::string_view err);

  // The store state and last error, for callers that need no full status document.
  struct StateView {
    std::string state;
    std::string lastError;
    core::SystemTime lastCheckedAt{};
  };
  StateView stateView() const;

  // ---- Synchronisation (sync.cpp): started once by start-up after the listener is up ----
  // void start(const core::Context& context);
  // void syncOnce(const core::Context& context);
  // ...setChecking, finishSync, setSyncError, restoreCatalogAfterFailure, ensureManifestFile,
  // nextDownload, pruneUnknownObjects, fetchManifest.

  // ---- Selection and status (selection.cpp), cache objects (objects.cpp) ----
  // setSelectedMaps, requestMap, setMapSelection, status; readObject, putObject, removeObject,
  // allowsDigest.

 private:
  friend core::Result<std::shared_ptr<LocalDataStore>> newLocalDataStore(const std::filesystem::path&,
                                                                         std::string, StoreDependencies);
  LocalDataStore(std::filesystem::path root, std::string manifestURL, StoreDependencies dependencies);

  core::SystemTime now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  std::filesystem::path catalogPath() const;
  std::filesystem::path selectionPath() const;
  // Installs the last verified catalog at construction, before any network access; silent.
  void restoreCachedCatalog();

  // Fixed after construction; read without locks.
  const std::filesystem::path root_;
  const std::string manifestURL_;
  const std::shared_ptr<http::Client> client_;
  const ManifestVerifier verify_;
  const StoreClock clock_;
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
};

// Checks the manifest address (https, or http on a loopback host) and the dependencies, creates
// root/objects (0700), loads the selection and restores the last verified catalog.
core::Result<std::shared_ptr<LocalDataStore>> newLocalDataStore(const std::filesystem::path& root,
                                                                std::string manifestURL,
                                                                StoreDependencies dependencies);

// The store of this user: <cache>/Tavrin/TavrinTerrain, the build's terrain host, a client with
// a 30-minute limit per request that keeps the system proxy and never follows redirects, and
// the build's trusted keys. Start-up logs a failure and runs on without a cache.
core::Result<std::shared_ptr<LocalDataStore>> openDefaultLocalDataStore();

}  // namespace tavrin::terrain
