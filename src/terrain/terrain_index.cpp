/*
 * Turns the bytes of the terrain index into a table of maps, or refuses them as a whole.
 * checkTerrainIndex has parseIndex read the JSON into plain structs, then holds each map against
 * the grid files the manifest lists and builds the table entry by entry. The table is returned
 * only after the last check, so a caller gets a complete one or an error. Two small helpers select
 * and look up manifest entries for the pass that runs the check.
 */
#include "terrain/terrain_index.h"

#include <set>
#include <unordered_set>

#include "terrain/json_fields.h"
#include "terrain/store_files.h"

namespace tavrin::terrain {

namespace {

struct IndexMap {
  std::string id;
  std::string file;
  std::vector<std::string> detailFiles;
};

struct ParsedIndex {
  std::int64_t schemaVersion = 0;
  std::vector<IndexMap> maps;
};

// Fills `map` field by field and stops at the first error, leaving it half filled; parseIndex then
// drops the whole index.
core::Status readMap(const boost::json::value& value, IndexMap& map) {
  auto object = json::asObject(value, "maps");
  if (!object) return std::unexpected(object.error());
  if (auto s = json::readString(**object, "id", map.id); !s) return s;
  if (auto s = json::readString(**object, "file", map.file); !s) return s;
  auto details = json::readArray(**object, "detail_layers");
  if (!details) return std::unexpected(details.error());
  // A null array pointer means there are no detail layers; the map then consists of its main grid
  // alone.
  if (!*details) return core::ok();
  for (const auto& detail : **details) {
    auto detailObject = json::asObject(detail, "detail_layers");
    if (!detailObject) return std::unexpected(detailObject.error());
    std::string file;
    if (auto s = json::readString(**detailObject, "file", file); !s) return s;
    map.detailFiles.push_back(std::move(file));
  }
  return core::ok();
}

core::Result<ParsedIndex> parseIndex(std::string_view bytes) {
  auto document = json::parseDocument(bytes);
  if (!document) return std::unexpected(document.error());
  auto object = json::asObject(*document, "index");
  if (!object) return std::unexpected(object.error());
  ParsedIndex index;
  if (auto s = json::readInteger(**object, "schema_version", index.schemaVersion); !s) return std::unexpected(s.error());
  auto maps = json::readArray(**object, "maps");
  if (!maps) return std::unexpected(maps.error());
  if (*maps) {
    index.maps.resize((*maps)->size());
    for (std::size_t i = 0; i < index.maps.size(); ++i) {
      if (auto s = readMap((**maps)[i], index.maps[i]); !s) return std::unexpected(s.error());
    }
  }
  return index;
}

bool validGridName(std::string_view file) { return validBareFileName(file) && isGridPath(file); }

std::unexpected<core::Error> invalid(std::string message) {
  return core::fail(std::move(message), core::ErrorKind::invalid);
}

}  // namespace

core::Result<MapTable> checkTerrainIndex(std::string_view bytes, std::int64_t mapCount,
                                         const std::vector<TerrainManifestFile>& files) {
  auto index = parseIndex(bytes);
  // A parse error loses its own text here and shares one message with a wrong version or map
  // count. The test on `index` comes first because the others dereference it.
  if (!index || index->schemaVersion != 1 || std::int64_t(index->maps.size()) != mapCount) {
    return invalid("terrain index structure is invalid");
  }
  std::unordered_set<std::string_view> signedGrids;
  for (const auto& file : files) {
    if (isGridPath(file.path)) signedGrids.insert(file.path);
  }
  std::unordered_set<std::string_view> usedPaths;
  MapTable table;
  for (const auto& map : index->maps) {
    if (!validTerrainMapID(map.id) || !validBareFileName(map.file)) return invalid("terrain index map entry is invalid");
    if (!isGridPath(map.file)) return invalid("terrain index map entry is invalid");
    if (!signedGrids.contains(map.file)) return invalid("terrain index references an unsigned map object");
    if (table.contains(map.id)) return invalid("terrain index contains a duplicate map id");
    for (const auto& detail : map.detailFiles) {
      if (!validGridName(detail)) return invalid("terrain index detail layer is invalid");
    }
    std::vector<std::string> paths;
    paths.reserve(1 + map.detailFiles.size());
    paths.push_back(map.file);
    paths.insert(paths.end(), map.detailFiles.begin(), map.detailFiles.end());
    for (const auto& path : paths) {
      auto grid = signedGrids.find(path);
      if (grid == signedGrids.end()) return invalid("terrain index references an unsigned map object");
      // Inserts the view held by `signedGrids`, which points into `files`, because `paths` is
      // moved away below. The set spans all maps, so a grid listed twice in one map or shared by
      // two is refused.
      if (!usedPaths.insert(*grid).second) return invalid("terrain index contains a duplicate map file");
    }
    table.emplace(map.id, std::move(paths));
  }
  // The used paths are distinct and signed, so equal counts mean equal sets. With grids a, b and c
  // signed and maps using a and b, 2 differs from 3 and the index is refused.
  if (usedPaths.size() != signedGrids.size()) return invalid("terrain index does not close over the signed map objects");
  return table;
}

std::vector<TerrainManifestFile> cacheableManifestFiles(const TerrainManifest& manifest) {
  std::vector<TerrainManifestFile> files;
  files.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    if (file.path != "manifest.json") files.push_back(file);
  }
  return files;
}

// The result points into `files` and is valid only while that vector lives unchanged.
const TerrainManifestFile* manifestFileByPath(const std::vector<TerrainManifestFile>& files, std::string_view path) {
  for (const auto& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace tavrin::terrain
