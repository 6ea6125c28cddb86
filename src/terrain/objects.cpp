// The cache API's object operations. Only objects that the current manifest names and that are
// wanted (metadata, and grids of selected maps) can be read, uploaded or removed; every other
// digest looks absent.
#include <filesystem>

#include "http/message.h"
#include "platform/replace_file.h"
#include "terrain/temporary_file.h"
#include "terrain/sha256.h"
#include "terrain/store.h"

namespace tavrin::terrain {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t uploadChunkBytes = 131'072;

core::Error objectNotFound() { return core::Error("cache object not found", core::ErrorKind::notFound); }

// Copies at most `limit` bytes of `body` into the file and the hasher; the number copied.
core::Result<std::int64_t> copyBody(http::BodyReader& body, std::int64_t limit, platform::File& file,
                                    Sha256& hasher) {
  std::string buffer(uploadChunkBytes, '\0');
  std::int64_t copied = 0;
  while (copied < limit) {
    auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - copied, static_cast<std::int64_t>(buffer.size())));
    auto count = body.read(buffer.data(), want);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    std::string_view piece(buffer.data(), *count);
    if (auto written = file.writeAll(piece); !written) return std::unexpected(written.error());
    hasher.update(piece);
    copied += static_cast<std::int64_t>(*count);
  }
  return copied;
}

}  // namespace

core::Result<std::size_t> ObjectFile::read(char* buffer, std::size_t capacity) {
  auto count = file_.read(buffer, capacity);
  if (!count) return std::unexpected(count.error().wrap("read cache object"));
  return count;
}

bool LocalDataStore::allowsDigest(std::string_view digest) const {
  std::shared_lock lock(mu_);
  for (const auto& [path, record] : files_) {
    if (record.file.sha256 == digest && (record.selected || !isGridPath(path))) return true;
  }
  return false;
}

core::Result<ObjectFile> LocalDataStore::readObject(std::string_view digest) const {
  if (!validSHA256(digest) || !allowsDigest(digest)) return std::unexpected(objectNotFound());
  const fs::path file = objectPath(digest);
  auto opened = platform::File::openForReading(file);
  if (!opened) return std::unexpected(opened.error());
  auto size = opened->size();
  if (!size) return std::unexpected(size.error());
  return ObjectFile(std::move(*opened), *size);
}

core::Status LocalDataStore::putObject(const core::Context& context, std::string_view digest, http::BodyReader& body) {
  if (!validSHA256(digest) || !allowsDigest(digest)) return core::fail("cache digest is invalid");
  // "<digest>-<random>.upload" beside the objects; pruning keeps such files.
  auto upload = createUniqueFile(root_ / terrainObjectsName, std::string(digest) + "-*.upload");
  if (!upload) return std::unexpected(upload.error());
  RemoveOnExit removeUpload(upload->path());

  // One byte over the largest object is read, so that an oversized body is seen as such.
  Sha256 hasher;
  auto copied = copyBody(body, maxObjectBytes + 1, *upload, hasher);
  auto closed = upload->close();
  if (!copied || !closed) {
    std::string message;
    if (!copied) message = copied.error().message();
    if (!closed) {
      if (!message.empty()) message += "\n";
      message += closed.error().message();
    }
    return core::fail(std::move(message));
  }
  if (*copied < 1 || *copied > maxObjectBytes || hasher.hexDigest() != digest) {
    return core::fail("cache object verification failed");
  }
  if (auto ended = context.err()) return std::unexpected(*ended);
  if (auto moved = platform::replaceFile(upload->path(), objectPath(digest)); !moved) return moved;
  removeUpload.release();
  return core::ok();
}

core::Status LocalDataStore::removeObject(std::string_view digest) {
  if (!validSHA256(digest) || !allowsDigest(digest)) return std::unexpected(objectNotFound());
  std::error_code error;
  fs::remove(objectPath(digest), error);  // an already missing file is no error
  if (error) return core::fail("remove cache object: " + error.message());

  bool selected = false;
  {
    std::unique_lock lock(mu_);
    for (auto& [path, record] : files_) {
      if (record.file.sha256 != digest) continue;
      record.cachedBytes = 0;
      record.err.clear();
      record.state = record.selected ? objectPending : objectNotSelected;
      selected = selected || record.selected;
    }
  }
  if (selected) syncRequests_.offer();
  return core::ok();
}

}  // namespace tavrin::terrain
