// Measures the terrain store's downloads in one run, beside references measured in the same run:
//  - on loopback: a synchronisation pass over a pack of large objects against curl
//    fetching the same files four at a time (as the store's four workers do) followed by sync of
//    each file it wrote, the fair reference since the store flushes every object to disk before
//    it counts; bare curl is printed for information. Then the time to verify a 256 MiB object
//    on disk, against sha256sum of the same file.
//
// Usage: terrain_cache_bench [object MiB] [object count]   (defaults: 64 4; best of 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/client.h"
#include "pack_server.h"
#include "processes.h"
#include "terrain/sha256.h"
#include "terrain/store.h"
#include "terrain/store_files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T valueOf(core::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// As the default store's client, but direct.
http::ClientOptions storeClientOptions() {
  return {.timeout = std::chrono::minutes(30),
          .useSystemProxy = false,
          .maxIdleConnections = 4,
          .receiveBufferBytes = 131'072,
          .trustedCertificatesPem = {}};
}

double timeStorePass(const Pack& pack, const PackServer& server, const http::ClientOptions& options,
                     const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  (void)terrain::saveTerrainSelection(root / terrain::terrainSelectionName, pack.mapIDs);
  auto store = terrain::newLocalDataStore(
      root, server.base() + "terrain_manifest.json",
      {.client = std::make_shared<http::Client>(options), .verify = terrain::verifierFor(pack.keys), .clock = {}});
  if (!store) throw std::runtime_error(store.error().message());
  auto started = Clock::now();
  (*store)->syncOnce(core::Context());
  auto elapsed = seconds(Clock::now() - started);
  if ((*store)->status().state != "ready")
    throw std::runtime_error("pass did not end ready: " + (*store)->status().error);
  return elapsed;
}

struct CurlTimes {
  double download = 0;     // curl alone
  double thenFlushed = 0;  // curl, then sync of each file it wrote
};

// curl fetching the manifest and every object, four at a time, then `sync FILE...`.
CurlTimes timeCurl(const Pack& pack, const PackServer& server, const std::vector<std::string>& extraOptions,
                   const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::string> arguments{"curl",         "-s", "--no-progress-meter", "-f", "--parallel",
                                     "--parallel-max", "4",  "--noproxy",           "*"};
  arguments.insert(arguments.end(), extraOptions.begin(), extraOptions.end());
  std::vector<std::string> flush{"sync"};
  auto fetch = [&](const std::string& url, const fs::path& file) {
    arguments.insert(arguments.end(), {url, "-o", file.string()});
    flush.push_back(file.string());
  };
  fetch(server.base() + "terrain_manifest.json", folder / "terrain_manifest.json");
  for (const auto& [asset, bytes] : pack.objects) fetch(server.base() + "objects/" + asset, folder / asset);
  auto started = Clock::now();
  if (run(arguments) != 0) throw std::runtime_error("curl failed");
  CurlTimes times;
  times.download = seconds(Clock::now() - started);
  if (run(flush) != 0) throw std::runtime_error("sync failed");
  times.thenFlushed = seconds(Clock::now() - started);
  return times;
}

void printVerification(const fs::path& scratch, int rounds) {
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
}

int loopbackMode(const fs::path& scratch, std::size_t objectMiB, int count) {
  const int rounds = 5;
  Pack pack = makePack(std::vector<std::size_t>(count, objectMiB << 20));
  PackServer server(pack, valueOf(http::listenTCP("127.0.0.1", "0")));
  const double totalMiB = double(objectMiB) * count;

  double store = 1e9, curl = 1e9, curlFlushed = 1e9;
  for (int i = 0; i < rounds; ++i) {
    store = std::min(store, timeStorePass(pack, server, storeClientOptions(), scratch / "store"));
    auto times = timeCurl(pack, server, {}, scratch / "curl");
    curl = std::min(curl, times.download);
    curlFlushed = std::min(curlFlushed, times.thenFlushed);
  }
  std::printf("download %d x %zu MiB on loopback, best of %d each; ratio = reference time / store time\n", count,
              objectMiB, rounds);
  std::printf("  store                                          %7.3f s  %5.0f MiB/s\n", store, totalMiB / store);
  std::printf("  goal's reference: curl -Z, then sync FILE...   %7.3f s  %5.0f MiB/s  ratio %.2f  goal >= 1.0: %s\n",
              curlFlushed, totalMiB / curlFlushed, curlFlushed / store, verdict(curlFlushed / store >= 1.0));
  std::printf("  for information: curl -Z alone (no flush)      %7.3f s  %5.0f MiB/s  ratio %.2f\n", curl,
              totalMiB / curl, curl / store);
  std::fflush(stdout);
  printVerification(scratch, rounds);
  return 0;
}

int reportingFailures(const std::function<int()>& mode) {
  try {
    return mode();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "terrain_cache_bench: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStopSignals();  // from here on, Ctrl-C ends the measuring child and everything is cleaned up
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto number = [&](std::size_t i, double fallback) { return arguments.size() > i ? std::stod(arguments[i]) : fallback; };
  const fs::path scratch = fs::temp_directory_path() / ("tavrin-terrain-bench-" + std::to_string(::getpid()));

  int status = 1;
  try {
    fs::create_directories(scratch);
    status = runSupervised([&] {
      return reportingFailures([&] {
        return loopbackMode(scratch, std::size_t(number(0, 64)), int(number(1, 4)));
      });
    });
    if (status > 128) std::fprintf(stderr, "terrain_cache_bench: stopped by signal %d\n", status - 128);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "terrain_cache_bench: %s\n", error.what());
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
