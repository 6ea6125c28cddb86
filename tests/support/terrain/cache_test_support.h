// Fixtures for the cache tests: a small signed pack built in memory, a fake terrain update
// server on 127.0.0.1:0 that serves it and can be told to misbehave, and a store wired to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/listener.h"
#include "http/server.h"
#include "terrain/store.h"
#include "support/eventually.h"
#include "support/terrain/terrain_test_support.h"

namespace tavrin::terrain::testing {

using namespace std::chrono_literals;

// One map of a pack: its main grid first, then detail layers, each with its content.
struct PackMap {
  std::string id;
  std::vector<std::pair<std::string, std::string>> grids;  // path, content
};

struct Pack {
  TerrainManifest manifest;
  std::string manifestBytes;
  std::map<std::string, std::string> objects;  // asset → content
  std::string index;

  const TerrainManifestFile& file(std::string_view path) const {
    for (const auto& file : manifest.files) {
      if (file.path == path) return file;
    }
    throw std::runtime_error("no such path in the pack");
  }
};

// A map of one grid that the pack declares but the server does not hold (too large to keep in
// memory); its content comes from elsewhere.
struct DeclaredMap {
  std::string id;
  TerrainManifestFile grid;
};

// The index first, then every map's grids in map order; a "manifest.json" listing too.
inline Pack buildPack(const std::vector<PackMap>& maps, std::string packId = "tavrin-terrain-test",
                      const std::vector<DeclaredMap>& declared = {}) {
  std::vector<terrainpack::MapListEntry> list;
  for (const auto& map : maps) {
    terrainpack::MapListEntry item{map.id, map.grids.front().first, {}};
    for (std::size_t i = 1; i < map.grids.size(); ++i) item.detailFiles.push_back(map.grids[i].first);
    list.push_back(std::move(item));
  }
  for (const auto& map : declared) list.push_back({map.id, map.grid.path, {}});
  Pack pack;
  pack.index = terrainpack::indexDocument(list);
  std::vector<TerrainManifestFile> files{entry("index.json", pack.index)};
  pack.objects[files.back().asset] = pack.index;
  for (const auto& map : maps) {
    for (const auto& [path, content] : map.grids) {
      files.push_back(entry(path, content));
      pack.objects[files.back().asset] = content;
    }
  }
  for (const auto& map : declared) files.push_back(map.grid);
  // A listing of the manifest itself, which the store never fetches.
  files.push_back(entry("manifest.json", "{}"));
  pack.manifest =
      signedWith(manifestOver(std::move(files), std::int64_t(list.size()), std::move(packId)), testKeys().offline);
  pack.manifestBytes = terrainpack::manifestDocument(pack.manifest);
  return pack;
}

// What one object request should meet.
struct ObjectBehaviour {
  int status = 0;                              // answer this status with no body instead
  bool ignoreRange = false;                    // answer 200 with the whole object even to a range request
  std::string extra;                           // appended to the object's bytes
  std::size_t stallAfter = std::string::npos;  // send this many bytes, then wait for `release`
  bool finishAfterRelease = false;             // then send the rest, instead of breaking off
  std::size_t cutAfter = std::string::npos;    // send this many bytes, then end the reply short
};

inline ObjectBehaviour answering(int status) {
  ObjectBehaviour behaviour;
  behaviour.status = status;
  return behaviour;
}
inline ObjectBehaviour ignoringRange() {
  ObjectBehaviour behaviour;
  behaviour.ignoreRange = true;
  return behaviour;
}
inline ObjectBehaviour appending(std::string extra) {
  ObjectBehaviour behaviour;
  behaviour.extra = std::move(extra);
  return behaviour;
}
inline ObjectBehaviour stallingAfter(std::size_t bytes) {
  ObjectBehaviour behaviour;
  behaviour.stallAfter = bytes;
  return behaviour;
}
inline ObjectBehaviour pausingAfter(std::size_t bytes) {
  ObjectBehaviour behaviour = stallingAfter(bytes);
  behaviour.finishAfterRelease = true;
  return behaviour;
}
inline ObjectBehaviour cuttingAfter(std::size_t bytes) {
  ObjectBehaviour behaviour;
  behaviour.cutAfter = bytes;
  return behaviour;
}

struct Hit {
  std::string path;
  std::string range;
};

class FakeUpdateServer {
 public:
  FakeUpdateServer() : handler_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    auto listener = http::listenTCP("127.0.0.1", "0");
    if (!listener) throw std::runtime_error(listener.error().message());
    port_ = listener->port();
    server_ = std::make_unique<http::Server>(handler_, http::ServerLimits{});
    if (auto served = server_->serve(std::move(*listener)); !served) throw std::runtime_error(served.error().message());
  }
  ~FakeUpdateServer() {
    release();
    server_->close();
  }

  int port() const { return port_; }
  std::string manifestURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/downloads/terrain/terrain_manifest.json";
  }

  void setPack(const Pack& pack) {
    std::lock_guard lock(mu_);
    manifest_ = pack.manifestBytes;
    objects_ = pack.objects;
  }
  void setManifestStatus(int status) {
    std::lock_guard lock(mu_);
    manifestStatus_ = status;
  }
  void setObjectBehaviour(const std::string& asset, ObjectBehaviour behaviour) {
    std::lock_guard lock(mu_);
    behaviours_[asset] = behaviour;
  }
  // Manifest requests wait until `release` while held.
  void holdManifest(bool hold) {
    std::lock_guard lock(mu_);
    holdManifest_ = hold;
  }
  // Lets every waiting reply go on.
  void release() {
    {
      std::lock_guard lock(mu_);
      holdManifest_ = false;
      ++releases_;
    }
    changed_.notify_all();
  }
  // Waits until `count` replies are waiting.
  bool waitForWaiting(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ >= count; });
  }

  std::vector<Hit> hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }
  int hitsOn(std::string_view suffix) const {
    int count = 0;
    for (const auto& hit : hits()) count += hit.path.ends_with(suffix) ? 1 : 0;
    return count;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    std::unique_lock lock(mu_);
    hits_.push_back({r.path, r.headers.get("Range")});
    if (r.path == "/downloads/terrain/terrain_manifest.json") {
      waitWhile(lock, [&] { return holdManifest_; });
      if (manifestStatus_ / 100 == 3) w.header().set("Location", "/downloads/terrain/moved.json");
      if (manifestStatus_ != 200) return http::errorReply(w, manifestStatus_, "unavailable");
      std::string body = manifest_;
      lock.unlock();
      w.header().set("Content-Type", "application/json");
      w.write(body);
      return;
    }
    constexpr std::string_view objectsPrefix = "/downloads/terrain/objects/";
    std::string asset = r.path.substr(std::min(r.path.size(), objectsPrefix.size()));
    auto object = objects_.find(asset);
    if (!r.path.starts_with(objectsPrefix) || object == objects_.end()) return http::errorReply(w, 404, "not found");
    ObjectBehaviour behaviour = behaviours_.count(asset) ? behaviours_[asset] : ObjectBehaviour{};
    if (behaviour.status) return http::errorReply(w, behaviour.status, "refused");
    std::string body = object->second + behaviour.extra;

    int status = 200;
    std::string range = r.headers.get("Range");
    if (!range.empty() && !behaviour.ignoreRange) {
      std::size_t from = std::stoull(range.substr(6));  // "bytes=N-"
      body = body.substr(std::min(from, body.size()));
      status = 206;
    }
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    if (behaviour.stallAfter < body.size()) {
      lock.unlock();
      w.write(std::string_view(body).substr(0, behaviour.stallAfter));
      lock.lock();
      waitWhile(lock, [] { return true; });
      if (behaviour.finishAfterRelease) {
        lock.unlock();
        w.write(std::string_view(body).substr(behaviour.stallAfter));
      }
      return;  // unless finished, the reply stays short: the client sees the transfer break off
    }
    lock.unlock();
    if (behaviour.cutAfter < body.size()) {
      w.write(std::string_view(body).substr(0, behaviour.cutAfter));
      return;  // shorter than its Content-Length: the connection closes
    }
    w.write(body);
  }

  // Waits while `condition` holds, until the next `release`.
  template <class Condition>
  void waitWhile(std::unique_lock<std::mutex>& lock, Condition condition) {
    if (!condition()) return;
    auto releases = releases_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return releases_ != releases; });
    --waiting_;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string manifest_;
  int manifestStatus_ = 200;
  bool holdManifest_ = false;
  int waiting_ = 0;
  std::uint64_t releases_ = 0;
  std::map<std::string, std::string> objects_;
  std::map<std::string, ObjectBehaviour> behaviours_;
  std::vector<Hit> hits_;
  http::FunctionHandler handler_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

// A body of `size` bytes made up on the fly, so that large uploads never sit in memory.
class GeneratedBody : public http::BodyReader {
 public:
  explicit GeneratedBody(std::uint64_t size) : size_(size) {}
  static char byteAt(std::uint64_t i) { return static_cast<char>(i * 7 + (i >> 12)); }
  core::Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_ - offset_));
    for (std::size_t i = 0; i < count; ++i) buffer[i] = byteAt(offset_ + i);
    offset_ += count;
    return count;
  }
  // The manifest entry of the whole body.
  static TerrainManifestFile entryFor(std::string path, std::uint64_t size) {
    GeneratedBody body(size);
    Sha256 hasher;
    std::string buffer(1 << 20, '\0');
    while (auto count = *body.read(buffer.data(), buffer.size())) hasher.update(std::string_view(buffer.data(), count));
    std::string digest = hasher.hexDigest();
    return {std::move(path), "Tavrin_terrain_object_" + digest + ".bth", digest, std::int64_t(size)};
  }

 private:
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

// The entry of a 268,435,456-byte generated grid (the largest object), computed once per run.
inline const TerrainManifestFile& largestGeneratedGrid() {
  static const TerrainManifestFile entry = GeneratedBody::entryFor("huge.bth", 268'435'456);
  return entry;
}

inline std::vector<std::string> uploadFilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().extension() == ".upload") names.push_back(item.path().filename().string());
  }
  return names;
}

inline std::shared_ptr<http::Client> testClient() {
  return std::make_shared<http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(60),
                          .useSystemProxy = false,
                          .maxIdleConnections = 4,
                          .receiveBufferBytes = 131'072,
                          .trustedCertificatesPem = {}});
}

// A fixed clock, so status documents come out the same every time.
inline core::SystemTime fixedTime() { return core::SystemTime(std::chrono::seconds(1'797'000'000)); }

inline std::shared_ptr<LocalDataStore> openStore(const fs::path& root, const std::string& manifestURL) {
  auto store = newLocalDataStore(
      root, manifestURL,
      StoreDependencies{
          .client = testClient(),
          .verify = verifierFor(testKeys().table),
          .clock = [] { return fixedTime(); },
          .freeSpace = {},
          .spareDiskBytes = defaultSpareDiskBytes});
  if (!store) throw std::runtime_error(store.error().message());
  return *store;
}

// A copy, so that it outlives the status document it came from.
inline std::optional<MapCacheStatus> mapStatus(const LocalCacheStatus& status, std::string_view id) {
  for (const auto& map : status.maps) {
    if (map.id == id) return map;
  }
  return std::nullopt;
}

// Polls until `condition` holds (the store publishes progress asynchronously); false after 20 s.
template <class Condition>
bool eventually(Condition condition) {
  return tavrin::testing::eventually(condition, 20s);
}

}  // namespace tavrin::terrain::testing
