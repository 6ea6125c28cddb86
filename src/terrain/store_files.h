// The store's files on disk: the root folder and its notice, the selection and catalog
// writers, and the check of an object file against its size and digest. Each writer puts its
// bytes in a new temporary file beside the target and moves it into place in one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/file.h"

namespace tavrin::terrain {

inline constexpr std::string_view terrainReadmeName = "README_请勿删除_DO_NOT_DELETE.txt";
inline constexpr std::string_view terrainCatalogName = "terrain-catalog.json";
inline constexpr std::string_view terrainSelectionName = "terrain-selection.json";
inline constexpr std::string_view terrainObjectsName = "objects";
// Space the store holds back for its own small files, given up when the disk is full.
inline constexpr std::string_view terrainReserveName = "terrain-space-reserve";
inline constexpr std::int64_t terrainReserveBytes = 256 << 10;  // a selection of every map, many times over

// 1 to 96 ASCII letters, digits, "_", "." or "-".
bool validTerrainMapID(std::string_view id);

// <cache>/Tavrin/TavrinTerrain, created (0700) when missing; a legacy <cache>/Tavrin/BridgeCache/v1
// is moved there first when only it exists. Writes the README once.
core::Result<std::filesystem::path> prepareDefaultTerrainRoot(const std::filesystem::path& userCacheDir);

// Writes the user notice when the file does not exist yet; an existing file is never touched.
core::Status ensureTerrainReadme(const std::filesystem::path& file);
// The notice's exact bytes.
std::string_view terrainReadmeText();

// A missing file is an empty selection.
core::Result<std::set<std::string>> loadTerrainSelection(const std::filesystem::path& file);
// `mapIDs` sorted and unique; written as {"schema_version":1,"map_ids":[...]}.
core::Status saveTerrainSelection(const std::filesystem::path& file, const std::vector<std::string>& mapIDs);
// Refuses empty content or more than 4,194,304 bytes.
core::Status saveVerifiedCatalog(const std::filesystem::path& file, std::string_view bytes);
// saveVerifiedCatalog, unless the file holds these bytes already.
core::Status saveCatalogIfChanged(const std::filesystem::path& file, std::string_view bytes);

// Makes `file` hold `terrainReserveBytes` of real (not sparse) bytes unless it does already. A
// failed attempt leaves no file.
core::Status ensureSpaceReserve(const std::filesystem::path& file);

// Creates each missing folder of `path` with `access`; existing folders keep theirs.
core::Status makeDirectories(const std::filesystem::path& path, platform::Access access);

// Reads a whole file of at most `limit` bytes. A missing file is an error of kind notFound, a
// longer one of kind tooLarge.
core::Result<std::string> readFileLimited(const std::filesystem::path& file, std::size_t limit);

// Writes `bytes` to a new temporary file from `pattern` ("*" becomes a random number) in
// `target`'s folder, mode 0600, flushed to disk, then moves it over `target`. The temporary file
// never outlives the call.
core::Status writeFileReplacing(const std::filesystem::path& target, std::string_view pattern, std::string_view bytes);

// Every entry of a folder, or an error when listing fails at any point, so that no caller acts on
// part of a folder taken for the whole.
using FolderListing = core::Result<std::vector<std::filesystem::directory_entry>>;
FolderListing listFolder(const std::filesystem::path& folder);

struct DiskCheck {
  bool matches = false;
  std::optional<core::Error> error;  // why the file could not be read; absent for a plain mismatch
};
// Streams the file through SHA-256 and compares size and digest.
DiskCheck verifyDiskObject(const std::filesystem::path& file, std::int64_t expectedSize, std::string_view expectedDigest);

}  // namespace tavrin::terrain
