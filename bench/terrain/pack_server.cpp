/*
 * Makes repeatable map contents, packs them under a signed manifest and answers HTTP requests for
 * them from memory. `makePack` stores each object under the asset name that its manifest entry
 * carries, and `serve` looks up the last part of the path in that same table. `spreadSizes` draws
 * the sizes to pass to `makePack`. The signing key is new for each pack, so a client must use the
 * keys that come with it.
 */
#include "pack_server.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "pack.h"
#include "terrain/manifest.h"
#include "terrain/sha256.h"
#include "terrain/store_files.h"

namespace tavrin::bench {

namespace {

// A xorshift step. The state must not be 0, which would stay 0 for ever.
std::uint64_t nextRandom(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Asset name, digest and size all come from the same content, so they agree. Equal contents get
// the same asset name.
terrain::TerrainManifestFile entryOf(std::string path, const std::string& content) {
  std::string digest = terrain::sha256Hex(content);
  std::string extension = terrain::isGridPath(path) ? "bth" : "json";
  return {std::move(path), "Tavrin_terrain_object_" + digest + "." + extension, digest, std::int64_t(content.size())};
}

}  // namespace

std::string randomish(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The 1 added gives seed 0 a state other than zero.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = nextRandom(state);
    // The last word is cut to what is left: for 20 bytes, the pass at 16 copies 4.
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

std::size_t Pack::totalBytes() const {
  std::size_t total = manifest.size();
  for (const auto& [asset, bytes] : objects) total += bytes.size();
  return total;
}

Pack makePack(const std::vector<std::size_t>& objectSizes) {
  Pack pack;
  auto key = terrainpack::generateKeyPair();
  if (!key) throw std::runtime_error(key.error().message());
  pack.keys = terrain::makeTrustedTerrainKeys(key->publicKeyBase64, key->publicKeyBase64);
  std::vector<terrainpack::MapListEntry> maps;
  std::vector<terrain::TerrainManifestFile> grids;
  for (std::size_t i = 0; i < objectSizes.size(); ++i) {
    std::string id = "map" + std::to_string(i);
    // Each grid has its own seed, so grids of equal size still differ. With equal contents they
    // would share an asset and the pack would hold fewer objects.
    std::string content = randomish(objectSizes[i], unsigned(i + 1));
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
  manifest.mapCount = int(objectSizes.size());
  manifest.files.push_back(entryOf("index.json", index));
  pack.objects[manifest.files.back().asset] = index;
  for (auto& grid : grids) manifest.files.push_back(grid);
  // Counts the index and the grids but not the manifest itself, which `Pack::totalBytes` adds.
  for (const auto& file : manifest.files) manifest.totalSizeBytes += file.sizeBytes;
  // Signing comes after every other field is set, as a later change would not match the signature;
  // the document is written after it, to include the signature.
  if (auto signedOK = terrainpack::signManifest(manifest, "tavrin-offline-2026-v1", key->privateKeyPEM); !signedOK) {
    throw std::runtime_error(signedOK.error().message());
  }
  pack.manifest = terrainpack::manifestDocument(manifest);
  return pack;
}

std::vector<std::size_t> spreadSizes(int count, double totalBytes) {
  constexpr double smallest = 16 << 10, largest = 2 << 20;
  std::vector<double> drawn;
  std::uint64_t state = 20260815;
  for (int i = 0; i < count; ++i) {
    // The shift leaves 53 bits, as many as a double holds exactly, so the result is at least 0 and
    // below 1.
    double uniform = double(nextRandom(state) >> 11) * 0x1p-53;
    // Even steps in `uniform` multiply the size evenly: 0 gives 16 KiB and 0.5 gives about 181
    // KiB, 16 times the square root of 128.
    drawn.push_back(smallest * std::pow(largest / smallest, uniform));
  }
  auto scaled = [&](double factor) {
    std::vector<std::size_t> sizes;
    for (double size : drawn) sizes.push_back(std::size_t(std::clamp(size * factor, smallest, largest)));
    return sizes;
  };
  auto sum = [](const std::vector<std::size_t>& sizes) {
    return double(std::accumulate(sizes.begin(), sizes.end(), std::size_t(0)));
  };
  // The sum grows with the factor: halve the interval until it meets the total.
  double low = 0, high = largest / smallest;
  // The top factor, 128, lifts even the smallest draw to 2 MiB. A total out of reach therefore
  // ends with all sizes at 2 MiB, or all at 16 KiB if it is too small.
  for (int step = 0; step < 60; ++step) {
    double middle = (low + high) / 2;
    (sum(scaled(middle)) < totalBytes ? low : high) = middle;
  }
  return scaled(high);
}

// The pack is kept by reference and must outlive the server. `origin_` is set before the body
// moves the listener away.
PackServer::PackServer(const Pack& pack, http::Listener listener, SSL_CTX* tls, std::chrono::milliseconds replyDelay)
    : pack_(pack),
      replyDelay_(replyDelay),
      origin_(std::string(tls ? "https://" : "http://") + listener.address()),
      handler_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }),
      server_(handler_, http::ServerLimits{}) {
  auto served = server_.serve(std::move(listener), tls);
  if (!served) throw std::runtime_error(served.error().message());
}

PackServer::~PackServer() { server_.close(); }

void PackServer::serve(http::ResponseWriter& w, http::Request& r) {
  // Each request has a handler thread of its own, so sleeping here delays no other request.
  if (replyDelay_.count() > 0) std::this_thread::sleep_for(replyDelay_);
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
    // A body of 2.5 MiB goes out as 1, 1 and 0.5 MiB, as substr stops at the end. A failed write
    // ends the reply.
    if (!w.write(std::string_view(*body).substr(at, 1 << 20))) return;
  }
}

}  // namespace tavrin::bench
