// Network side of a pass: the signed manifest, and the download of one object into its ".part"
// file with resume, the size guard, hashing as it is written and the move into place.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "platform/file.h"
#include "platform/replace_file.h"
#include "terrain/sha256.h"
#include "terrain/store.h"

namespace tavrin::terrain {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t downloadChunkBytes = 131'072;
// Written bytes are handed to the disk in batches of this size while the download goes on.
constexpr std::int64_t writebackBytes = 8 << 20;
constexpr std::string_view manifestOversized = "terrain manifest is unavailable or oversized";

// The folder part of a URL path, cleaned ("." and ".." resolved, repeated slashes merged) and
// without a trailing slash: "/downloads/terrain/terrain_manifest.json" → "/downloads/terrain".
std::string urlDirectory(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> elements;
  while (!folder.empty()) {
    auto end = folder.find('/');
    std::string_view element = folder.substr(0, end);
    folder = end == std::string_view::npos ? std::string_view() : folder.substr(end + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!absolute) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned;
  for (auto element : elements) {
    if (absolute || !cleaned.empty()) cleaned += '/';
    cleaned += element;
  }
  return cleaned;
}

// The manifest URL with its path replaced by <manifest folder>/objects/<asset>, no query or fragment.
core::Result<std::string> objectDownloadURL(std::string_view manifestURL, std::string_view asset) {
  auto parsed = boost::urls::parse_uri(manifestURL);
  if (!parsed) return core::fail("cache object URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  std::string path = urlDirectory(url.path()) + "/objects/" + std::string(asset);
  url.set_path(path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

// Where an interrupted download resumes: the size of a usable ".part" file (1 to size-1 bytes),
// otherwise 0 with any ".part" removed.
std::int64_t resumeOffset(const fs::path& part, std::int64_t size) {
  std::error_code error;
  auto existing = fs::file_size(part, error);
  if (!error && existing >= 1 && static_cast<std::int64_t>(existing) < size) return static_cast<std::int64_t>(existing);
  fs::remove(part, error);
  return 0;
}

// Hashes the first `count` bytes of `file`.
core::Status hashPrefix(const fs::path& file, std::int64_t count, Sha256& hasher) {
  auto opened = platform::File::openForReading(file);
  if (!opened) return std::unexpected(opened.error());
  std::string buffer(downloadChunkBytes, '\0');
  while (count > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(buffer.size())));
    auto got = opened->read(buffer.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return core::fail("partial download " + platform::pathText(file) + " shrank while resuming");
    hasher.update(std::string_view(buffer.data(), *got));
    count -= static_cast<std::int64_t>(*got);
  }
  return core::ok();
}

// One object's download into its ".part" file. Bytes reach the file as they arrive, in writes of
// up to 128 KiB, hashed as they are written, with the progress published after every write: a
// transfer cut off leaves all it delivered for the next attempt to resume from.
class PartDownload {
 public:
  PartDownload(LocalDataStore& store, const TerrainManifestFile& entry, fs::path part, std::int64_t offset,
               DownloadSpace::Claim& space)
      : store_(store), entry_(entry), part_(std::move(part)), offset_(offset), space_(space) {}

  // Whether a file operation failed because the disk is full.
  bool ranOutOfSpace() const { return ranOutOfSpace_; }
  void discardPart() {
    (void)file_.close();
    (void)platform::removeFile(part_);
  }

  core::Status onHeaders(const http::ClientResponse& response) {
    if (offset_ > 0 && response.status == 206) return noted(openPart(true));
    if (response.status == 200) {
      offset_ = 0;  // the server ignored the range: start the file again
      return noted(openPart(false));
    }
    return core::fail("cache object HTTP " + std::to_string(response.status));
  }

  core::Status onData(std::string_view bytes) {
    while (!bytes.empty()) {
      std::string_view chunk = bytes.substr(0, downloadChunkBytes);
      if (offset_ + static_cast<std::int64_t>(chunk.size()) > entry_.sizeBytes) {
        return core::fail("cache object exceeded manifest size");  // the chunk is not written
      }
      if (auto written = noted(writeChunk(chunk)); !written) return written;
      bytes.remove_prefix(chunk.size());
    }
    return core::ok();
  }

  // After the body ended: the size and digest check, the move into place.
  core::Status finish(const fs::path& target) {
    if (!file_.isOpen()) return core::fail("cache object response had no status");
    auto size = file_.size();
    if (auto closed = noted(file_.close()); !closed) return closed;
    bool matches = size && *size == entry_.sizeBytes && offset_ == entry_.sizeBytes &&
                   hasher_.hexDigest() == entry_.sha256;
    if (!matches) {
      std::string message = "cache object verification failed";
      if (!size) message += "\n" + size.error().message();
      return core::fail(std::move(message));
    }
    // replaceFile flushes the file to disk before the move.
    if (auto replaced = noted(platform::replaceFile(part_, target)); !replaced) return replaced;
    store_.updateFile(entry_.path, entry_.sizeBytes, objectCached, "");
    return core::ok();
  }

 private:
  core::Status noted(core::Status status) {
    if (!status && status.error().is(core::ErrorKind::noSpace)) ranOutOfSpace_ = true;
    return status;
  }

  core::Status openPart(bool append) {
    if (append) {
      if (auto hashed = hashPrefix(part_, offset_, hasher_); !hashed) return hashed;
    }
    auto opened = platform::File::openForWriting(part_, append ? platform::WriteStart::atEnd : platform::WriteStart::fromEmpty);
    if (!opened) return std::unexpected(opened.error());
    file_ = std::move(*opened);
    writtenBack_ = offset_;
    return core::ok();
  }

  core::Status writeChunk(std::string_view chunk) {
    if (auto written = file_.writeAll(chunk); !written) return written;
    hasher_.update(chunk);
    space_.written(static_cast<std::int64_t>(chunk.size()));
    offset_ += static_cast<std::int64_t>(chunk.size());
    if (offset_ - writtenBack_ >= writebackBytes) {
      file_.startWriteback(writtenBack_, offset_ - writtenBack_);
      writtenBack_ = offset_;
    }
    store_.updateFile(entry_.path, offset_, objectDownloading, "");
    return core::ok();
  }

  LocalDataStore& store_;
  const TerrainManifestFile& entry_;
  const fs::path part_;
  std::int64_t offset_;
  std::int64_t writtenBack_ = 0;
  platform::File file_;
  Sha256 hasher_;
  DownloadSpace::Claim& space_;
  bool ranOutOfSpace_ = false;
};

}  // namespace

core::Result<LocalDataStore::FetchedManifest> LocalDataStore::fetchManifest(const core::Context& context) const {
  http::ClientRequest request;
  request.url = manifestURL_;
  request.headers.set("Accept", "application/json");

  std::string raw;
  bool answered = false;
  std::optional<core::Error> refusal;  // our own reason to stop the transfer
  http::ResponseHandlers handlers{
      .onHeaders = [&](const http::ClientResponse& response) -> core::Status {
        answered = true;
        if (response.status != 200) refusal = core::Error("terrain manifest HTTP " + std::to_string(response.status));
        return refusal ? core::fail(*refusal) : core::ok();
      },
      .onData = [&](std::string_view piece) -> core::Status {
        if (raw.size() + piece.size() > maxMetadataBytes) {
          refusal = core::Error(std::string(manifestOversized), core::ErrorKind::tooLarge);
          return core::fail(*refusal);
        }
        raw.append(piece);
        return core::ok();
      },
  };
  auto response = client_->send(context, request, handlers);
  if (!response) {
    if (refusal) return std::unexpected(*refusal);
    if (answered) return core::fail(std::string(manifestOversized));  // the body could not be read
    return std::unexpected(response.error());
  }
  if (response->status != 200) return core::fail("terrain manifest HTTP " + std::to_string(response->status));

  auto manifest = parseTerrainManifest(raw);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto valid = validateTerrainManifest(*manifest); !valid) return std::unexpected(valid.error());
  if (auto trusted = verify_(*manifest); !trusted) return std::unexpected(trusted.error());
  return FetchedManifest{std::move(raw), std::move(*manifest)};
}

core::Status LocalDataStore::ensureManifestFile(const core::Context& context, const TerrainManifestFile& entry) {
  const fs::path target = objectPath(entry.sha256);
  if (verifyDiskObject(target, entry.sizeBytes, entry.sha256).matches) {
    updateFile(entry.path, entry.sizeBytes, objectCached, "");
    return core::ok();
  }
  std::error_code ignored;
  fs::remove(target, ignored);
  fs::path part = target;
  part += ".part";
  const std::int64_t offset = resumeOffset(part, entry.sizeBytes);
  // Nothing is fetched that the disk cannot hold: the error says what is needed and free.
  auto space = downloadSpace_.claim(root_, entry.sizeBytes - offset);
  if (!space) return std::unexpected(space.error());
  updateFile(entry.path, offset, objectDownloading, "");

  auto url = objectDownloadURL(manifestURL_, entry.asset);
  if (!url) return std::unexpected(url.error());
  http::ClientRequest request;
  request.url = std::move(*url);
  if (offset > 0) request.headers.set("Range", "bytes=" + std::to_string(offset) + "-");

  PartDownload download(*this, entry, part, offset, *space);
  http::ResponseHandlers handlers{
      .onHeaders = [&](const http::ClientResponse& response) { return download.onHeaders(response); },
      .onData = [&](std::string_view bytes) { return download.onData(bytes); },
  };
  auto response = client_->send(context, request, handlers);
  core::Status ended = response ? download.finish(target) : core::Status(std::unexpected(response.error()));
  // A part that filled the disk is not kept for resuming: the disk is given back at once.
  if (download.ranOutOfSpace()) download.discardPart();
  return ended;
}

}  // namespace tavrin::terrain
