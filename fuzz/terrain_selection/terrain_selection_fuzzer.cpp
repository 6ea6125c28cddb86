// The map selection: the PUT body through the real cache API (a store in a temporary folder with
// no catalog yet, so a well-formed body ends in 422 and nothing is written), and the selection
// file the store reads at start. The first byte picks which.
#include <boost/json/stream_parser.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/fuzz_check.h"
#include "gateway/origin_policy.h"
#include "gateway/pairing_gate.h"
#include "http/client.h"
#include "http/recorder.h"
#include "terrain/cache_api.h"
#include "terrain/signature.h"
#include "terrain/store.h"
#include "terrain/store_files.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path root;
  gateway::NoPairing pairing;
  gateway::OriginPolicy policy{"https://tavrin.app", pairing};
  std::unique_ptr<terrain::CacheAPI> api;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-fuzz-selection-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "a temporary folder");
    root = pattern;
    terrain::StoreDependencies dependencies;
    dependencies.client = std::make_shared<http::Client>(http::ClientOptions{});
    dependencies.verify = terrain::verifierFor({});
    auto store = terrain::newLocalDataStore(root, "https://terrain.example/terrain_manifest.json", dependencies);
    FUZZ_CHECK(store, "an empty store opens");
    api = std::make_unique<terrain::CacheAPI>(policy, *store);
  }
};

Fixture* fixture = nullptr;

void removeFolder() {
  std::error_code ignored;
  if (fixture) fs::remove_all(fixture->root, ignored);
}

// The first value of the body is null or an object: the only bodies the API may take apart.
bool nullOrObject(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code error;
  parser.write_some(body.data(), body.size(), error);
  if (!error && !parser.done()) parser.finish(error);
  if (error) return false;
  auto value = parser.release();
  return value.is_null() || value.is_object();
}

void selectionBody(std::string_view body) {
  auto request = http::makeRequest("PUT", "/api/v1/cache/selection", {}, std::string(body));
  request.headers.set("Origin", "https://tavrin.app");
  http::ResponseRecorder response;
  fixture->api->serve(response, request);
  int status = response.status();
  FUZZ_CHECK(status == 400 || status == 422, "without a catalog a selection is refused");
  if (status == 422) FUZZ_CHECK(nullOrObject(body), "only null or an object gets past decoding");
}

void selectionFile(std::string_view bytes) {
  fs::path file = fixture->root / "fuzz-selection.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  auto selection = terrain::loadTerrainSelection(file);
  if (!selection) return;
  for (const auto& id : *selection) FUZZ_CHECK(terrain::validTerrainMapID(id), "only valid map IDs are loaded");
  // What was loaded, saved again, loads as the same set.
  FUZZ_CHECK(terrain::saveTerrainSelection(file, {selection->begin(), selection->end()}), "the selection saves");
  auto again = terrain::loadTerrainSelection(file);
  FUZZ_CHECK(again && *again == *selection, "a saved selection loads unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > 70000) return 0;
  if (!fixture) {
    fixture = new Fixture;
    std::atexit(removeFolder);
  }
  auto bytes = fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    selectionFile(bytes);
  } else {
    selectionBody(bytes);
  }
  return 0;
}
