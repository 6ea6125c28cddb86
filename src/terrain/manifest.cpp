/*
 * Decides whether a parsed manifest is well formed before its entries are used for downloads. One
 * pass over the files checks each entry's name, digest, size and asset name, while gathering the
 * size total and grid count that are compared with the header afterwards. Text comparisons are
 * exact and case-sensitive, and the first broken rule ends the check with an error of kind
 * invalid.
 */
#include "terrain/manifest.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace tavrin::terrain {

namespace {

constexpr std::string_view assetPrefix = "Tavrin_terrain_object_";

// A plain loop: find_first_of calls memchr once per character, which dominated the checks.
bool hasSeparator(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c == '/' || c == '\\'; });
}

// A table rather than two ranges: digits and letters alternate at random in a digest, and the
// branch between them was mispredicted on almost every other character.
constexpr auto lowerHexDigits = [] {
  std::array<bool, 256> table{};
  // The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
  for (char c : std::string_view("0123456789abcdef")) table[std::uint8_t(c)] = true;
  return table;
}();

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts the prefix, the entry's own digest, then a dot and an extension, which ties the download
// name to the content. The caller must have checked the digest first, since an empty one would
// match here.
bool validAsset(const TerrainManifestFile& file) {
  std::string_view asset = file.asset;
  if (hasSeparator(asset) || !asset.starts_with(assetPrefix)) return false;
  asset.remove_prefix(assetPrefix.size());
  // The digest match comes first because substr throws when the asset is shorter than the digest.
  return asset.starts_with(file.sha256) && asset.substr(file.sha256.size()).starts_with('.');
}

core::Status invalid(std::string message) { return core::fail(std::move(message), core::ErrorKind::invalid); }

}  // namespace

bool validSHA256(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return lowerHexDigits[std::uint8_t(c)]; });
}

bool validBareFileName(std::string_view path) {
  if (path.empty() || hasSeparator(path)) return false;
  // A drive prefix such as "C:" makes the last element differ from the whole.
  return !(path.size() >= 2 && path[1] == ':' && asciiLetter(path[0]));
}

bool isMetadataPath(std::string_view path) { return path == "index.json" || path == "manifest.json"; }

bool isGridPath(std::string_view path) { return path.ends_with(".bth"); }

core::Status validateTerrainManifest(const TerrainManifest& manifest) {
  if (manifest.schemaVersion != 1 || manifest.terrainPackId.empty() || !validSHA256(manifest.terrainRevision) ||
      manifest.mapCount < 1 || std::int64_t(manifest.files.size()) < manifest.mapCount ||
      manifest.totalSizeBytes < 1) {
    return invalid("terrain manifest structure is invalid");
  }
  std::unordered_set<std::string_view> seenPaths;
  seenPaths.reserve(manifest.files.size());
  std::int64_t total = 0;
  std::int64_t grids = 0;
  for (const auto& file : manifest.files) {
    // The size limit also keeps the running total from overflowing: at 2^28 bytes per entry, it
    // would take 2^35 entries.
    if (!validBareFileName(file.path) || !validSHA256(file.sha256) || file.sizeBytes < 1 ||
        file.sizeBytes > maxObjectBytes) {
      return invalid("terrain manifest file is invalid");
    }
    if (!validAsset(file)) return invalid("terrain manifest asset is invalid");
    if (isMetadataPath(file.path)) {
      if (!file.asset.ends_with(".json")) return invalid("terrain metadata asset type is invalid");
    } else if (isGridPath(file.path)) {
      if (!file.asset.ends_with(".bth")) return invalid("terrain grid asset type is invalid");
      ++grids;
    } else {
      return invalid("terrain manifest contains a non-terrain object");
    }
    // The set holds views into the manifest's own strings, which stay unchanged during this call.
    if (!seenPaths.insert(file.path).second) return invalid("terrain manifest contains duplicate paths");
    total += file.sizeBytes;
  }
  // Metadata entries count as files but not as grids: two maps with index.json and one grid pass
  // the earlier file count and fail here. Of the signature, only the algorithm name is looked at.
  if (manifest.totalSizeBytes != total || grids < manifest.mapCount ||
      manifest.manifestSignature.algorithm != "ed25519") {
    return invalid("terrain manifest totals or signature are invalid");
  }
  return core::ok();
}

}  // namespace tavrin::terrain
