// Measures the terrain store's downloads in one run, beside references measured in the same run:
//  - on loopback (the default): a synchronisation pass over a pack of large objects against curl
//    fetching the same files four at a time (as the store's four workers do) followed by sync of
//    each file it wrote, the fair reference since the store flushes every object to disk before
//    it counts; bare curl is printed for information. Then the time to verify a 256 MiB object
//    on disk, against sha256sum of the same file.
//  - over a link like a home connection's ("link", as root): HTTPS from a server in a network
//    namespace of its own, behind a veth pair shaped to 100 Mbit/s, that waits 20 ms before each
//    reply head. A full pass from empty against the link's limit, and against curl, four at a
//    time, followed by sync of each file.
//
// Usage: terrain_cache_bench [object MiB] [object count]       (defaults: 64 4; best of 5)
//        terrain_cache_bench link [object count] [total MiB]   (defaults: 400 200; median of 3)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "link_network.h"
#include "pack_server.h"
#include "pairing/pairing_certificate.h"
#include "processes.h"
#include "terrain/sha256.h"
#include "terrain/store.h"
#include "terrain/store_files.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds linkReplyDelay{20};

template <class T>
T valueOf(core::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double value : values) {
    char number[32];
    std::snprintf(number, sizeof number, "%.2f", value);
    text += (text.empty() ? "" : ", ") + std::string(number);
  }
  return text;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// As the default store's client, but direct.
http::ClientOptions storeClientOptions(std::string trustedCertificatesPem = {}) {
  return {.timeout = std::chrono::minutes(30),
          .useSystemProxy = false,
          .maxIdleConnections = 4,
          .receiveBufferBytes = 131'072,
          .trustedCertificatesPem = std::move(trustedCertificatesPem)};
}

double timeStorePass(const Pack& pack, const PackServer& server, const http::ClientOptions& options,
                     const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  (void)terrain::saveTerrainSelection(root / terrain::terrainSelectionName, pack.mapIDs);
  auto store = terrain::newLocalDataStore(
      root, server.base() + "terrain_manifest.json",
      {.client = std::make_shared<http::Client>(options),
       .verify = terrain::verifierFor(pack.keys),
       .clock = {},
       .freeSpace = {},
       .spareDiskBytes = terrain::defaultSpareDiskBytes});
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

// Requests at once for a missing path: with the reply delay applied to each on its own, they
// all end after about one delay, not one delay per request.
double timeParallelReplies(const PackServer& server, const http::ClientOptions& options, int count) {
  http::Client client(options);
  std::atomic<int> answered = 0;
  auto fetchAll = [&] {
    auto started = Clock::now();
    std::vector<std::thread> requests;
    for (int i = 0; i < count; ++i) {
      requests.emplace_back([&] {
        http::ClientRequest request;
        request.url = server.origin() + "/reply-delay-check";
        auto reply = client.fetch(core::Context(), request, 4096);
        if (reply && reply->status == 404) ++answered;
      });
    }
    for (auto& request : requests) request.join();
    return seconds(Clock::now() - started);
  };
  fetchAll();  // opens the connections
  double elapsed = fetchAll();
  if (answered != 2 * count) throw std::runtime_error("the server did not answer the delay check over HTTPS");
  return elapsed;
}

struct LinkRounds {
  std::vector<double> store, curl, curlFlushed;
};

LinkRounds measureLinkRounds(const Pack& pack, const PackServer& server, const http::ClientOptions& options,
                             const fs::path& authority, const fs::path& scratch, int rounds) {
  LinkRounds measured;
  for (int i = 0; i < rounds; ++i) {
    measured.store.push_back(timeStorePass(pack, server, options, scratch / "store"));
    auto times = timeCurl(pack, server, {"--cacert", authority.string()}, scratch / "curl");
    measured.curl.push_back(times.download);
    measured.curlFlushed.push_back(times.thenFlushed);
  }
  return measured;
}

void printLinkResults(const LinkRounds& measured, double bytes, const LinkShape& shape) {
  const double limit = bytes * 8 / shape.bitsPerSecond;
  const double store = median(measured.store), curl = median(measured.curlFlushed);
  std::printf("full pass from empty, median of %zu rounds (store %s s; curl then sync %s s; curl alone %s s)\n",
              measured.store.size(), listed(measured.store).c_str(), listed(measured.curlFlushed).c_str(),
              listed(measured.curl).c_str());
  std::printf("  store                                                %7.2f s  %5.1f Mbit/s\n", store,
              bytes * 8 / store / 1e6);
  std::printf("  link's limit (bytes / %s)                       %7.2f s  store / limit %.2f  goal <= 1.15: %s\n",
              shape.rate.c_str(), limit, store / limit, verdict(store / limit <= 1.15));
  std::printf("  curl --parallel --parallel-max 4, then sync FILE...  %7.2f s  store / curl %.2f  "
              "goal: store time <= curl's: %s\n",
              curl, store / curl, verdict(store <= curl));
}

int linkMode(const fs::path& scratch, const LinkNetwork& network, int count, double totalMiB) {
  // This process is the client; the server's socket is made from a thread in the other namespace.
  enterNetworkNamespace(network.clientNamespace());
  const auto sizes = spreadSizes(count, totalMiB * (1 << 20));
  const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
  Pack pack = makePack(sizes);
  auto certificate = valueOf(pairing::generatePairingCertificate({LinkNetwork::serverIP}));
  auto tls = valueOf(pairing::makePairingTLSContext(certificate));
  PackServer server(pack, listenInNamespace(network.serverNamespace(), LinkNetwork::serverIP), tls.get(),
                    linkReplyDelay);
  const fs::path authority = scratch / "server-certificate.pem";
  std::ofstream(authority) << certificate.certificatePEM;
  const auto options = storeClientOptions(certificate.certificatePEM);
  const auto& shape = network.shape();

  const double bytes = double(pack.totalBytes());
  std::printf("link: %d objects of %.1f KiB to %.1f KiB, %.0f bytes (%.1f MiB) with the manifest; HTTPS from a "
              "server in a network namespace of its own over veth, tbf rate %s burst %s latency %s on the server's "
              "end, %lld ms before each reply head\n",
              count, *smallest / 1024.0, *largest / 1024.0, bytes, bytes / (1 << 20), shape.rate.c_str(),
              shape.burst.c_str(), shape.latency.c_str(), (long long)linkReplyDelay.count());
  std::printf("  4 requests at once (connections open): %.1f ms in all, each held %lld ms by the server\n",
              1000 * timeParallelReplies(server, options, 4), (long long)linkReplyDelay.count());
  std::fflush(stdout);
  printLinkResults(measureLinkRounds(pack, server, options, authority, scratch, 3), bytes, shape);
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
  const bool link = !arguments.empty() && arguments[0] == "link";
  if (link) arguments.erase(arguments.begin());
  auto number = [&](std::size_t i, double fallback) {
    return arguments.size() > i ? std::stod(arguments[i]) : fallback;
  };
  const fs::path scratch = fs::temp_directory_path() / ("tavrin-terrain-bench-" + std::to_string(::getpid()));

  int status = 1;
  try {
    fs::create_directories(scratch);
    std::optional<LinkNetwork> network;
    if (link) network.emplace(LinkShape{}).setUp();
    status = runSupervised([&] {
      return reportingFailures([&] {
        return link ? linkMode(scratch, *network, int(number(0, 400)), number(1, 200))
                    : loopbackMode(scratch, std::size_t(number(0, 64)), int(number(1, 4)));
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
