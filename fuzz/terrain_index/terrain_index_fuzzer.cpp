// The terrain index against a fixed signed file list: index.json and four grids. The first byte
// sets the manifest's map count (1 to 4). An accepted index uses every signed grid exactly once,
// names only valid map IDs and has exactly the map count.
#include <set>

#include "common/fuzz_check.h"
#include "terrain/store_files.h"
#include "terrain/terrain_index.h"

using namespace tavrin;

namespace {

const std::vector<terrain::TerrainManifestFile>& signedFiles() {
  static const auto* files = [] {
    auto* list = new std::vector<terrain::TerrainManifestFile>;
    const std::string digest(64, 'a');
    list->push_back({"index.json", "index.json", digest, 100});
    for (std::string grid : {"alpha.bth", "alpha_detail.bth", "beta.bth", "gamma.bth"}) {
      list->push_back({grid, grid, digest, 100});
    }
    return list;
  }();
  return *files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::int64_t mapCount = 1 + data[0] % 4;
  auto table = terrain::checkTerrainIndex(fuzz::asText(data + 1, size - 1), mapCount, signedFiles());
  if (!table) return 0;
  FUZZ_CHECK(std::int64_t(table->size()) == mapCount, "one row per map");
  std::multiset<std::string> used;
  for (const auto& [id, paths] : *table) {
    FUZZ_CHECK(terrain::validTerrainMapID(id), "map IDs are valid");
    FUZZ_CHECK(!paths.empty() && terrain::isGridPath(paths.front()), "each map starts with its grid");
    used.insert(paths.begin(), paths.end());
  }
  std::multiset<std::string> grids;
  for (const auto& file : signedFiles()) {
    if (terrain::isGridPath(file.path)) grids.insert(file.path);
  }
  FUZZ_CHECK(used == grids, "every signed grid is used exactly once");
  return 0;
}
