// Builds, signs and checks terrain packs for the terrain update service: key pairs, the pack
// layout (content-named objects, the index and the signed manifest) and a full check of a pack
// with the Bridge's own rules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "terrain/manifest.h"
#include "terrain/signature.h"

namespace tavrin::terrainpack {

// The manifest's file name inside a pack; objects go in "objects/" beside it.
inline constexpr std::string_view manifestFileName = "terrain_manifest.json";

struct KeyPair {
  std::string privateKeyPEM;    // PKCS #8, PEM
  std::string publicKeyBase64;  // standard Base64 of the 32 raw bytes
};

core::Result<KeyPair> generateKeyPair();
// Creates the file (it must not exist yet) with mode 0600.
core::Status writePrivateKey(const std::filesystem::path& file, std::string_view pem);
core::Result<std::string> readPrivateKey(const std::filesystem::path& file);
core::Result<std::string> publicKeyOf(std::string_view privateKeyPEM);

// Standard Base64 of the Ed25519 signature of `message`.
core::Result<std::string> signMessage(std::string_view privateKeyPEM, std::string_view message);
// Signs the manifest's canonical message and fills its signature block.
core::Status signManifest(terrain::TerrainManifest& manifest, std::string_view keyId, std::string_view privateKeyPEM);
// The manifest as a JSON document with the signature block.
std::string manifestDocument(const terrain::TerrainManifest& manifest);

struct MapListEntry {
  std::string id;
  std::string file;
  std::vector<std::string> detailFiles;
};
// One map a line: "<map id> <main grid> [detail grids...]"; blank lines and "#" comments skipped.
core::Result<std::vector<MapListEntry>> parseMapList(std::string_view text);
// The index document for a map list.
std::string indexDocument(const std::vector<MapListEntry>& maps);

struct BuildOptions {
  std::filesystem::path gridFolder;  // the .bth files; every one must belong to a map
  std::filesystem::path mapList;
  std::filesystem::path outputFolder;
  std::string packId;
  std::string keyId;
  std::string privateKeyPEM;
};
// Writes objects/<asset> for the index and every grid and the signed terrain_manifest.json.
core::Result<terrain::TerrainManifest> buildPack(const BuildOptions& options);

// Checks a pack as the Bridge would: manifest structure and signature against `keys`, every
// object's size and digest, and the index against the manifest.
core::Status verifyPack(const std::filesystem::path& packFolder, const terrain::TrustedTerrainKeys& keys);

}  // namespace tavrin::terrainpack
