// The signed terrain manifest: the record, its parser and its structural rules. Every object the
// store downloads, keeps, serves or deletes is named by a manifest that passed both
// `validateTerrainManifest` and the signature check (signature.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::terrain {

// Manifests, indexes and catalogs are read whole, never larger than this.
inline constexpr std::size_t maxMetadataBytes = 4'194'304;
// Largest terrain object.
inline constexpr std::int64_t maxObjectBytes = 268'435'456;

struct TerrainManifestFile {
  std::string path;    // logical name: a bare file name, unique within the manifest
  std::string asset;   // name on the update host
  std::string sha256;  // also the object's file name in the store
  std::int64_t sizeBytes = 0;

  friend bool operator==(const TerrainManifestFile&, const TerrainManifestFile&) = default;
};

struct TerrainManifestSignature {
  std::string algorithm;
  std::string keyId;
  std::string signature;  // standard Base64 of the 64-byte Ed25519 signature
};

struct TerrainManifest {
  std::int64_t schemaVersion = 0;
  std::string terrainPackId;
  std::string terrainRevision;
  std::int64_t mapCount = 0;
  std::int64_t totalSizeBytes = 0;
  std::vector<TerrainManifestFile> files;  // document order: signed, and the download order
  TerrainManifestSignature manifestSignature;
};

// Reads a manifest document. Unknown members are ignored, absent (or null) ones stay zero or
// empty; a member of the wrong JSON type, or an integer written with a fraction or exponent,
// makes the document unparsable.
core::Result<TerrainManifest> parseTerrainManifest(std::string_view json);

// The structural rules, first failure wins, in one pass over `files`.
core::Status validateTerrainManifest(const TerrainManifest& manifest);

// Exactly 64 lower-case hexadecimal digits.
bool validSHA256(std::string_view text);

// A bare file name under Windows path rules: not empty, no "/" or "\", no drive or volume prefix.
bool validBareFileName(std::string_view path);

// "index.json" and "manifest.json" are metadata entries; paths ending in ".bth" are grids.
bool isMetadataPath(std::string_view path);
bool isGridPath(std::string_view path);

}  // namespace tavrin::terrain
