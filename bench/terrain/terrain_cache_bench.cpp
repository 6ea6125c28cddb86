// Measures, in one run on loopback:
//  - the download throughput of a synchronisation pass over a pack of large objects, against
//    curl fetching the same files (four at a time, as the store's four workers do), and against
//    curl followed by sync of the files it wrote, since the store flushes each object to disk
//    before it counts;
//  - the time to verify a 256 MiB object on disk, against sha256sum of the same file.
// Prints each time and the ratio (reference time / store time; 1.0 means as fast).
//
// Usage: terrain_cache_bench [object MiB] [object count]   (defaults: 64 4)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/listener.h"
#include "http/server.h"
#include "pack.h"
#include "terrain/sha256.h"
#include "terrain/store.h"
#include "terrain/store_files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

std::string randomish(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

terrain::TerrainManifestFile entryOf(std::string path, const std::string& content) {
  std::string digest = terrain::sha256Hex(content);
  std::string extension = terrain::isGridPath(path) ? "bth" : "json";
  return {std::move(path), "Tavrin_terrain_object_" + digest + "." + extension, digest, std::int64_t(content.size())};
}

struct Pack {
  std::string manifest;
  std::map<std::string, std::string> objects;  // asset → bytes
  std::vector<std::string> mapIDs;
  terrain::TrustedTerrainKeys keys;
};

Pack makePack(std::size_t objectBytes, int count) {
  Pack pack;
  auto key = terrainpack::generateKeyPair();
  if (!key) throw std::runtime_error(key.error().message());
  pack.keys = terrain::makeTrustedTerrainKeys(key->publicKeyBase64, key->publicKeyBase64);
  std::vector<terrainpack::MapListEntry> maps;
  std::vector<terrain::TerrainManifestFile> grids;
  for (int i = 0; i < count; ++i) {
    std::string id = "map" + std::to_string(i);
    std::string content = randomish(objectBytes, unsigned(i + 1));
    grids.push_back(entryOf(id + ".bth", content));
    pack.objects[grids.back().asset] = std::move(content);
    maps.push_back({id, id + ".bth", {}});
    pack.mapIDs.push_back(id);
  }
  std::string index = terrainpack::indexDocument(maps);
  terrain::TerrainManifest manifest;
  manifest.schemaVersion = 1;
  manifest.terrainPackId = "bench";
  manifest.terrainRevision = terrain::sha256Hex("bench");
  manifest.mapCount = count;
  manifest.files.push_back(entryOf("index.json", index));
  pack.objects[manifest.files.back().asset] = index;
  for (auto& grid : grids) manifest.files.push_back(grid);
  for (const auto& file : manifest.files) manifest.totalSizeBytes += file.sizeBytes;
  if (auto signedOK = terrainpack::signManifest(manifest, "tavrin-offline-2026-v1", key->privateKeyPEM); !signedOK) {
    throw std::runtime_error(signedOK.error().message());
  }
  pack.manifest = terrainpack::manifestDocument(manifest);
  return pack;
}

// Serves the pack from memory in 1 MiB writes.
class PackServer {
 public:
  explicit PackServer(const Pack& pack)
      : pack_(pack),
        handler_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }),
        server_(handler_, http::ServerLimits{}) {
    auto listener = http::listenTCP("127.0.0.1", "0");
    if (!listener) throw std::runtime_error(listener.error().message());
    port_ = listener->port();
    if (auto served = server_.serve(std::move(*listener)); !served) throw std::runtime_error(served.error().message());
  }
  ~PackServer() { server_.close(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/downloads/terrain/"; }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string* body = nullptr;
    if (r.path == "/downloads/terrain/terrain_manifest.json") body = &pack_.manifest;
    constexpr std::string_view objects = "/downloads/terrain/objects/";
    if (r.path.starts_with(objects)) {
      auto found = pack_.objects.find(r.path.substr(objects.size()));
      if (found != pack_.objects.end()) body = &found->second;
    }
    if (!body) return http::errorReply(w, 404, "not found");
    w.header().set("Content-Length", std::to_string(body->size()));
    w.writeHeader(200);
    for (std::size_t at = 0; at < body->size(); at += 1 << 20) {
      if (!w.write(std::string_view(*body).substr(at, 1 << 20))) return;
    }
  }

  const Pack& pack_;
  http::FunctionHandler handler_;
  http::Server server_;
  int port_ = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int run(const std::vector<std::string>& arguments) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timeStorePass(const Pack& pack, const PackServer& server, const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  (void)terrain::saveTerrainSelection(root / terrain::terrainSelectionName, pack.mapIDs);
  auto client = std::make_shared<http::Client>(
      // As the default store's client, but direct.
      http::ClientOptions{.timeout = std::chrono::minutes(30),
                          .useSystemProxy = false,
                          .maxIdleConnections = 4,
                          .receiveBufferBytes = 131'072});
  auto store = terrain::newLocalDataStore(root, server.base() + "terrain_manifest.json",
                                          {.client = client, .verify = terrain::verifierFor(pack.keys), .clock = {}});
  if (!store) throw std::runtime_error(store.error().message());
  auto started = Clock::now();
  (*store)->syncOnce(core::Context());
  auto elapsed = seconds(Clock::now() - started);
  if ((*store)->status().state != "ready")
    throw std::runtime_error("pass did not end ready: " + (*store)->status().error);
  return elapsed;
}

struct CurlTimes {
  double download = 0;      // curl alone
  double thenFlushed = 0;   // curl, then sync of the files it wrote
};

CurlTimes timeCurl(const Pack& pack, const PackServer& server, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::string> arguments{"curl",           "-s", "--no-progress-meter", "-f", "-Z",
                                     "--parallel-max", "4",  "--noproxy",           "*"};
  std::vector<std::string> flush{"sync"};
  arguments.push_back(server.base() + "terrain_manifest.json");
  arguments.push_back("-o");
  arguments.push_back((folder / "terrain_manifest.json").string());
  for (const auto& [asset, bytes] : pack.objects) {
    arguments.push_back(server.base() + "objects/" + asset);
    arguments.push_back("-o");
    arguments.push_back((folder / asset).string());
    flush.push_back(arguments.back());
  }
  auto started = Clock::now();
  if (run(arguments) != 0) throw std::runtime_error("curl failed");
  CurlTimes times;
  times.download = seconds(Clock::now() - started);
  if (run(flush) != 0) throw std::runtime_error("sync failed");
  times.thenFlushed = seconds(Clock::now() - started);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t objectMiB = argc > 1 ? std::stoul(argv[1]) : 64;
  const int count = argc > 2 ? std::stoi(argv[2]) : 4;
  const int rounds = 5;
  const fs::path scratch = fs::temp_directory_path() / ("tavrin-terrain-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);

  try {
    Pack pack = makePack(objectMiB << 20, count);
    PackServer server(pack);
    double totalMiB = double(objectMiB) * count;

    double store = 1e9, curl = 1e9, curlFlushed = 1e9;
    for (int i = 0; i < rounds; ++i) {
      store = std::min(store, timeStorePass(pack, server, scratch / "store"));
      auto times = timeCurl(pack, server, scratch / "curl");
      curl = std::min(curl, times.download);
      curlFlushed = std::min(curlFlushed, times.thenFlushed);
    }
    std::printf("download %d x %zu MiB: store %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s), ratio %.2f\n", count,
                objectMiB, store, totalMiB / store, curl, totalMiB / curl, curl / store);
    std::printf("  flushed to disk: curl then sync %.3f s (%.0f MiB/s), ratio %.2f\n", curlFlushed,
                totalMiB / curlFlushed, curlFlushed / store);

    const std::string object = randomish(std::size_t(256) << 20, 99);
    const std::string digest = terrain::sha256Hex(object);
    const fs::path file = scratch / "verify.bin";
    std::ofstream(file, std::ios::binary).write(object.data(), std::streamsize(object.size()));
    double verify = 1e9, sha256sum = 1e9;
    for (int i = 0; i < rounds; ++i) {
      auto started = Clock::now();
      auto check = terrain::verifyDiskObject(file, std::int64_t(object.size()), digest);
      verify = std::min(verify, seconds(Clock::now() - started));
      if (!check.matches) throw std::runtime_error("verification failed");
      started = Clock::now();
      if (run({"sh", "-c", "sha256sum \"$0\" > /dev/null", file.string()}) != 0)
        throw std::runtime_error("sha256sum failed");
      sha256sum = std::min(sha256sum, seconds(Clock::now() - started));
    }
    std::printf("verify 256 MiB: store %.3f s, sha256sum %.3f s, ratio %.2f\n", verify, sha256sum, sha256sum / verify);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "terrain_cache_bench: %s\n", error.what());
    fs::remove_all(scratch);
    return 1;
  }
  fs::remove_all(scratch);
  return 0;
}
