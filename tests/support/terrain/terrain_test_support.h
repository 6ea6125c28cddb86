// Fixtures for the terrain tests: a temporary folder, generated signing keys and small signed
// manifests built from in-memory objects.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack.h"
#include "terrain/manifest.h"
#include "terrain/sha256.h"
#include "terrain/signature.h"

namespace tavrin::terrain::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // A new folder with a random name, made by this call alone (never one that existed).
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = fs::temp_directory_path() / ("tavrin-terrain-" + std::to_string(random()));
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no free temporary folder name");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned modeOf(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

// Two key pairs made once per test binary: "offline" (also the v2 row) and "release".
struct TestKeys {
  terrainpack::KeyPair offline;
  terrainpack::KeyPair release;
  TrustedTerrainKeys table;
};

inline const TestKeys& testKeys() {
  static const TestKeys keys = [] {
    TestKeys k{*terrainpack::generateKeyPair(), *terrainpack::generateKeyPair(), {}};
    k.table = makeTrustedTerrainKeys(k.offline.publicKeyBase64, k.release.publicKeyBase64);
    return k;
  }();
  return keys;
}

inline TerrainManifestFile entry(std::string path, std::string_view content) {
  std::string digest = sha256Hex(content);
  std::string extension = isGridPath(path) ? "bth" : "json";
  return {std::move(path), "Tavrin_terrain_object_" + digest + "." + extension, digest,
          std::int64_t(content.size())};
}

// A structurally valid manifest (not yet signed) over the given entries.
inline TerrainManifest manifestOver(std::vector<TerrainManifestFile> files, std::int64_t mapCount,
                                    std::string packId = "tavrin-terrain-test") {
  TerrainManifest manifest;
  manifest.schemaVersion = 1;
  manifest.terrainPackId = std::move(packId);
  manifest.terrainRevision = sha256Hex("revision of " + manifest.terrainPackId);
  manifest.mapCount = mapCount;
  for (const auto& file : files) manifest.totalSizeBytes += file.sizeBytes;
  manifest.files = std::move(files);
  manifest.manifestSignature.algorithm = "ed25519";
  return manifest;
}

inline TerrainManifest signedWith(TerrainManifest manifest, const terrainpack::KeyPair& key,
                                  std::string keyId = "tavrin-offline-2026-v1") {
  auto signedOK = terrainpack::signManifest(manifest, keyId, key.privateKeyPEM);
  EXPECT_TRUE(signedOK) << (signedOK ? "" : signedOK.error().message());
  return manifest;
}

}  // namespace tavrin::terrain::testing
