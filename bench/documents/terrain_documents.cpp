// The two documents the web app reads most, through the real store:
//  - the catalog: every request re-reads the file, parses it, checks its structure and its
//    Ed25519 signature over the canonical form; here with the largest manifest under 4 MiB;
//  - the status document of 20,000 grids (2,000 maps of 10), a quarter of the maps selected.
// Each benchmark also reports "of_goal": its mean time as a share of the goal (30 ms, 5 ms), and
// the catalog's steps are timed apart so that a miss shows where the time goes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "http/client.h"
#include "pack.h"
#include "terrain/sha256.h"
#include "terrain/signature.h"
#include "terrain/store.h"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

constexpr int gridsPerMap = 10;

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A pack of `mapCount` maps of 10 grids each, signed; the grids exist only in the manifest.
struct BenchPack {
  std::vector<terrainpack::MapListEntry> maps;
  std::string index;
  terrain::TerrainManifest manifest;
  std::string document;
};

BenchPack makePack(int mapCount, const terrainpack::KeyPair& key) {
  BenchPack pack;
  std::vector<terrain::TerrainManifestFile> grids;
  for (int m = 0; m < mapCount; ++m) {
    terrainpack::MapListEntry map{"map_" + std::to_string(m), "", {}};
    for (int g = 0; g < gridsPerMap; ++g) {
      std::string path = "m" + std::to_string(m) + "g" + std::to_string(g) + ".bth";
      std::string digest = terrain::sha256Hex(path);
      grids.push_back({path, "Tavrin_terrain_object_" + digest + ".bth", digest, 1'048'576 + m * gridsPerMap + g});
      if (g == 0) map.file = path;
      else map.detailFiles.push_back(path);
    }
    pack.maps.push_back(std::move(map));
  }
  pack.index = terrainpack::indexDocument(pack.maps);
  std::string indexDigest = terrain::sha256Hex(pack.index);
  auto& manifest = pack.manifest;
  manifest.schemaVersion = 1;
  manifest.terrainPackId = "tavrin-terrain-bench";
  manifest.terrainRevision = terrain::sha256Hex("bench revision");
  manifest.mapCount = mapCount;
  manifest.files.push_back(
      {"index.json", "Tavrin_terrain_object_" + indexDigest + ".json", indexDigest, std::int64_t(pack.index.size())});
  manifest.files.insert(manifest.files.end(), grids.begin(), grids.end());
  for (const auto& file : manifest.files) manifest.totalSizeBytes += file.sizeBytes;
  manifest.manifestSignature.algorithm = "ed25519";
  if (!terrainpack::signManifest(manifest, "tavrin-offline-2026-v1", key.privateKeyPEM)) std::abort();
  pack.document = terrainpack::manifestDocument(manifest);
  return pack;
}

std::shared_ptr<terrain::LocalDataStore> openStore(const fs::path& root, const terrain::TrustedTerrainKeys& keys) {
  auto opened = terrain::newLocalDataStore(
      root, "https://terrain.example/downloads/terrain/terrain_manifest.json",
      {std::make_shared<http::Client>(http::ClientOptions{}), terrain::verifierFor(keys), {}, {},
       terrain::defaultSpareDiskBytes});
  if (!opened) std::abort();
  return *opened;
}

// Two stores in a temporary folder, removed at exit: one whose catalog file is the largest
// manifest that fits in 4 MiB, and one whose tables hold 20,000 grids (2,000 maps), a quarter
// of the maps selected.
struct Fixture {
  fs::path root;
  terrain::TrustedTerrainKeys keys;
  std::string catalog;
  std::shared_ptr<terrain::LocalDataStore> catalogStore;
  std::shared_ptr<terrain::LocalDataStore> statusStore;

  Fixture() {
    char pattern[] = "/tmp/tavrin-documents-XXXXXX";
    root = mkdtemp(pattern);
    auto key = *terrainpack::generateKeyPair();
    keys = terrain::makeTrustedTerrainKeys(key.publicKeyBase64, key.publicKeyBase64);

    int maps = 2000;
    BenchPack pack = makePack(maps, key);
    BenchPack fitting = pack;
    while (fitting.document.size() > terrain::maxMetadataBytes) fitting = makePack(maps -= 20, key);
    fs::create_directories(root / "catalog" / "objects");
    writeFile(root / "catalog" / "objects" / fitting.manifest.files.front().sha256, fitting.index);
    writeFile(root / "catalog" / "terrain-catalog.json", fitting.document);
    catalog = fitting.document;
    catalogStore = openStore(root / "catalog", keys);

    statusStore = openStore(root / "status", keys);
    std::vector<terrain::TerrainManifestFile> files(pack.manifest.files.begin(), pack.manifest.files.end());
    statusStore->beginManifest(files, pack.manifest);
    terrain::MapTable table;
    std::vector<std::string> selected;
    for (const auto& map : pack.maps) {
      auto& paths = table[map.id];
      paths.push_back(map.file);
      paths.insert(paths.end(), map.detailFiles.begin(), map.detailFiles.end());
      if (table.size() % 4 == 1) selected.push_back(map.id);
    }
    statusStore->applyTerrainIndex(std::move(table));
    if (!statusStore->setSelectedMaps(selected)) std::abort();
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `step` once per iteration and reports its mean as a share of `goalMs`.
template <class Step>
void timed(benchmark::State& state, double goalMs, Step step) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) step();
  double meanMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                  double(state.iterations());
  if (goalMs > 0) state.counters["of_goal"] = meanMs / goalMs;
}

void CatalogRead(benchmark::State& state) {
  auto& f = fixture();
  state.counters["manifest_MiB"] = double(f.catalog.size()) / (1 << 20);
  timed(state, 30, [&] {
    auto bytes = f.catalogStore->readCatalog();
    if (!bytes) state.SkipWithError(bytes.error().message().c_str());
    benchmark::DoNotOptimize(bytes);
  });
}

void CatalogParse(benchmark::State& state) {
  auto& f = fixture();
  timed(state, 0, [&] { benchmark::DoNotOptimize(terrain::parseTerrainManifest(f.catalog)); });
}

void CatalogValidate(benchmark::State& state) {
  auto manifest = *terrain::parseTerrainManifest(fixture().catalog);
  timed(state, 0, [&] { benchmark::DoNotOptimize(terrain::validateTerrainManifest(manifest)); });
}

void CatalogCanonicalForm(benchmark::State& state) {
  auto manifest = *terrain::parseTerrainManifest(fixture().catalog);
  timed(state, 0, [&] { benchmark::DoNotOptimize(terrain::canonicalManifestMessage(manifest)); });
}

void CatalogSignatureCheck(benchmark::State& state) {
  auto manifest = *terrain::parseTerrainManifest(fixture().catalog);
  timed(state, 0, [&] { benchmark::DoNotOptimize(terrain::verifyTerrainManifestSignatureWith(fixture().keys, manifest)); });
}

void StatusDocument(benchmark::State& state) {
  auto& f = fixture();
  state.counters["objects"] = double(f.statusStore->status().objectCount);
  timed(state, 5, [&] { benchmark::DoNotOptimize(terrain::cacheStatusJSON(f.statusStore->status())); });
}

BENCHMARK(CatalogRead)->Unit(benchmark::kMillisecond);
BENCHMARK(CatalogParse)->Unit(benchmark::kMillisecond);
BENCHMARK(CatalogValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(CatalogCanonicalForm)->Unit(benchmark::kMillisecond);
BENCHMARK(CatalogSignatureCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(StatusDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
