// The terrain index: which signed grid objects make up each map.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "terrain/manifest.h"

namespace tavrin::terrain {

// Map ID → grid paths: the main grid first, then the detail layers in index order.
using MapTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// Checks index bytes against the manifest's `map_count` and its cacheable files: every grid path
// of `files` is used by exactly one map and no map uses anything else.
core::Result<MapTable> checkTerrainIndex(std::string_view bytes, std::int64_t mapCount,
                                         const std::vector<TerrainManifestFile>& files);

// The entries of `files` in manifest order without "manifest.json", which is never fetched.
std::vector<TerrainManifestFile> cacheableManifestFiles(const TerrainManifest& manifest);
// The first entry with `path`, or null.
const TerrainManifestFile* manifestFileByPath(const std::vector<TerrainManifestFile>& files, std::string_view path);

}  // namespace tavrin::terrain
