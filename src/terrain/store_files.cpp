/*
 * Builds the terrain store's root folder and reads, writes and checks the files in it. Preparing
 * the root moves an older cache into place before any new folder is made, then adds the notice.
 * The selection and catalog savers both end in `writeFileReplacing`, which gets its temporary file
 * from `createUniqueFile`; their readers share `readFileLimited`, so a stray large file cannot
 * fill memory. The functions keep no state between calls and take no locks, so callers must order
 * changes to the same file themselves. Failures come back as values, with the not-found kind often
 * meaning "nothing stored yet".
 */
#include "terrain/store_files.h"

#include <cstring>
#include <system_error>

#include "core/json_writer.h"
#include "platform/random.h"
#include "platform/file.h"
#include "platform/replace_file.h"
#include "terrain/temporary_file.h"
#include "terrain/json_fields.h"
#include "terrain/manifest.h"
#include "terrain/sha256.h"

namespace tavrin::terrain {

namespace fs = std::filesystem;

namespace {

// Read size while hashing, so memory use stays the same however large the object is.
constexpr std::size_t chunkBytes = 131'072;

constexpr std::string_view readmeText =
    "TavrinTerrain 本机地形数据 / Local Terrain Data\r\n"
    "=====================================================\r\n"
    "\r\n"
    "此文件夹由 Tavrin Bridge 自动管理，保存用户选择的已签名地形数据。\r\n"
    "这些文件用于地形高程、投放计算和机场模块定位。\r\n"
    "每个地形对象都会根据已签名目录、大小和 SHA256 进行校验。\r\n"
    "\r\n"
    "请勿删除、移动、重命名或修改此文件夹及其中的文件。\r\n"
    "删除不会影响游戏文件，但地图将无法使用，数据需要重新下载。\r\n"
    "\r\n"
    "This folder is managed automatically by Tavrin Bridge and stores the signed terrain maps selected by the user.\r\n"
    "These files are used for terrain elevation, release calculations, and airfield-module positioning.\r\n"
    "Every terrain object is verified against its signed catalog, exact size, and SHA256 digest.\r\n"
    "\r\n"
    "DO NOT delete, move, rename, edit, or replace this folder or its contents.\r\n"
    "Deleting it does not change the game, but terrain features become unavailable and the data must be downloaded again.\r\n";

}  // namespace

// Creation itself is the test for a free name: `createNew` yields an empty value when the name is
// taken, and the loop draws another number. Real failures end it at once. With
// ".terrain-catalog-*.tmp" and the number 42 the name is ".terrain-catalog-42.tmp"; a pattern
// without "*" gets the number at its end.
core::Result<platform::File> createUniqueFile(const fs::path& folder, std::string_view pattern) {
  auto star = pattern.find('*');
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto random = platform::randomBytes(4);
    if (!random) return std::unexpected(random.error());
    std::uint32_t number = 0;
    std::memcpy(&number, random->data(), sizeof number);
    std::string name(pattern.substr(0, star));
    name += std::to_string(number);
    if (star != std::string_view::npos) name += pattern.substr(star + 1);
    fs::path path = folder / name;
    auto created = platform::File::createNew(path, platform::Access::ownerOnly);
    if (!created) return std::unexpected(created.error());
    if (*created) return std::move(**created);
  }
  return core::fail("create temporary file in " + platform::pathText(folder) + ": no free name");
}

// Compares explicit ASCII ranges, so the locale has no say and each byte of a multi-byte UTF-8
// character is refused.
bool validTerrainMapID(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string_view terrainReadmeText() { return readmeText; }

// Walks the path from its root, making one level at a time. For "C:\a\b" the prefixes "C:" and
// "C:\" are skipped, then "C:\a" and "C:\a\b" are made.
core::Status makeDirectories(const fs::path& path, platform::Access access) {
  fs::path partial;
  for (const auto& element : path) {
    partial /= element;
    // A drive or root ("C:", "\\") is no folder to make.
    if (partial == partial.root_name() || partial == partial.root_path()) continue;
    if (auto made = platform::makeDirectory(partial, access); !made) return std::unexpected(made.error());
  }
  // Checks the end result separately, so that a plain file standing at `path` is an error here and
  // not at the first write below it.
  auto folder = platform::isDirectory(path);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) {
    return core::fail("mkdir " + platform::pathText(path) + ": " + std::generic_category().message(ENOTDIR));
  }
  return core::ok();
}

core::Result<fs::path> prepareDefaultTerrainRoot(const fs::path& userCacheDir) {
  const fs::path parent = userCacheDir / "Tavrin";
  const fs::path root = parent / "TavrinTerrain";
  const fs::path legacyFolder = parent / "BridgeCache";
  const fs::path legacy = legacyFolder / "v1";

  // The old cache is considered only when nothing exists at `root`. This must come before
  // `makeDirectories(root)`, which would otherwise occupy the name the old folder is to be moved
  // to.
  if (auto existing = platform::isDirectory(root); !existing) {
    if (!existing.error().is(core::ErrorKind::notFound)) return std::unexpected(existing.error());
    auto legacyFound = platform::isDirectory(legacy);
    if (legacyFound && *legacyFound) {
      if (auto made = makeDirectories(parent, platform::Access::ownerOnly); !made) return std::unexpected(made.error());
      if (auto moved = platform::renameTo(legacy, root); !moved) {
        return std::unexpected(moved.error().wrap("migrate legacy terrain cache"));
      }
      platform::removeEmptyDirectory(legacyFolder);  // only goes when empty
    } else if (!legacyFound && !legacyFound.error().is(core::ErrorKind::notFound)) {
      return std::unexpected(legacyFound.error());
    }
  }
  if (auto made = makeDirectories(root, platform::Access::ownerOnly); !made) return std::unexpected(made.error());
  if (auto written = ensureTerrainReadme(root / platform::pathFromText(terrainReadmeName)); !written) {
    return std::unexpected(written.error());
  }
  return root;
}

// `createNew` tests for the file and creates it in one step, so a notice that appears in the
// meantime is not overwritten.
core::Status ensureTerrainReadme(const fs::path& file) {
  auto created = platform::File::createNew(file, platform::Access::everyoneReads);
  if (!created) return std::unexpected(created.error());
  if (!*created) return core::ok();  // never rewritten, whatever it holds
  auto& readme = **created;
  if (auto written = readme.writeAll(readmeText); !written) return written;
  if (auto flushed = readme.flush(); !flushed) return flushed;
  return readme.close();
}

core::Result<std::string> readFileLimited(const fs::path& file, std::size_t limit) {
  auto opened = platform::File::openForReading(file);
  if (!opened) return std::unexpected(opened.error());
  std::string content;
  char buffer[65536];
  for (;;) {
    auto count = opened->read(buffer, sizeof buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return content;
    // Checked before appending, so `content` never exceeds `limit`, and based on bytes read, so a
    // file that grows meanwhile is caught too. With a limit of 100,000, reads of 65,536 and 34,464
    // bytes just fit; one byte more fails.
    if (content.size() + *count > limit) {
      return core::fail("read " + platform::pathText(file) + ": file is larger than " + std::to_string(limit) + " bytes",
                        core::ErrorKind::tooLarge);
    }
    content.append(buffer, *count);
  }
}

core::Result<std::set<std::string>> loadTerrainSelection(const fs::path& file) {
  // The file is only ever written by this program; the bound only guards against a stray file.
  auto content = readFileLimited(file, maxMetadataBytes);
  if (!content) {
    if (content.error().is(core::ErrorKind::notFound)) return std::set<std::string>{};
    // An oversized file counts as malformed content, while other read errors keep their own kind,
    // so a caller can tell a damaged selection from an unreadable one.
    if (!content.error().is(core::ErrorKind::tooLarge)) return std::unexpected(content.error());
    return core::fail("terrain selection is invalid", core::ErrorKind::invalid);
  }
  auto invalid = [] { return core::fail("terrain selection is invalid", core::ErrorKind::invalid); };
  auto document = json::parseDocument(*content);
  if (!document) return invalid();
  auto object = json::asObject(*document, "selection");
  if (!object) return invalid();
  // Starts at 0, which is not an accepted version, so a value left unset is refused as well.
  std::int64_t schemaVersion = 0;
  if (!json::readInteger(**object, "schema_version", schemaVersion) || schemaVersion != 1) return invalid();
  auto ids = json::readArray(**object, "map_ids");
  if (!ids) return invalid();
  std::set<std::string> selection;
  // No list at all means nothing is selected; it is not an error.
  if (!*ids) return selection;
  for (const auto& id : **ids) {
    if (!id.is_string()) return invalid();
    std::string text(id.get_string());
    // One bad ID refuses the whole file; the valid ones are not returned on their own. Duplicates
    // are harmless, as the set merges them.
    if (!validTerrainMapID(text)) return core::fail("terrain selection contains an invalid map", core::ErrorKind::invalid);
    selection.insert(std::move(text));
  }
  return selection;
}

// The IDs are written unchecked. Callers must pass only those `validTerrainMapID` accepts, or the
// next load refuses the entire file.
core::Status saveTerrainSelection(const fs::path& file, const std::vector<std::string>& mapIDs) {
  core::JsonWriter writer;
  writer.beginObject().key("schema_version").integer(1).key("map_ids").beginArray();
  for (const auto& id : mapIDs) writer.string(id);
  writer.endArray().endObject();
  return writeFileReplacing(file, ".terrain-selection-*.tmp", writer.text());
}

core::Status saveVerifiedCatalog(const fs::path& file, std::string_view bytes) {
  // The same bound applies when `saveCatalogIfChanged` reads the file back, so a catalog saved
  // here is never too large for it.
  if (bytes.empty() || bytes.size() > maxMetadataBytes) {
    return core::fail("terrain catalog is unavailable or oversized", core::ErrorKind::invalid);
  }
  return writeFileReplacing(file, ".terrain-catalog-*.tmp", bytes);
}

core::Status saveCatalogIfChanged(const fs::path& file, std::string_view bytes) {
  // A stored file that is missing, unreadable or too large simply counts as different. Empty bytes
  // never count as unchanged, so they reach the refusal in `saveVerifiedCatalog`.
  if (auto stored = readFileLimited(file, maxMetadataBytes); stored && *stored == bytes && !bytes.empty()) {
    return core::ok();
  }
  return saveVerifiedCatalog(file, bytes);
}

core::Status writeFileReplacing(const fs::path& target, std::string_view pattern, std::string_view bytes) {
  // A bare file name has an empty parent, which stands for the current folder. Staying in the
  // target's folder keeps the move on one volume, where it can be a single step.
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto temporary = createUniqueFile(folder, pattern);
  if (!temporary) return std::unexpected(temporary.error());
  auto& file = *temporary;
  RemoveOnExit cleanup(file.path());
  if (auto restricted = file.restrictToOwner(); !restricted) return restricted;
  if (auto written = file.writeAll(bytes); !written) return written;
  // Flushed before the move; otherwise a power loss could leave the target's name on content that
  // never reached the disk.
  if (auto flushed = file.flush(); !flushed) return flushed;
  if (auto closed = file.close(); !closed) return closed;
  if (auto moved = platform::replaceFile(file.path(), target); !moved) return moved;
  // After the move the temporary name is no longer this call's to delete.
  cleanup.release();
  return core::ok();
}

core::Status ensureSpaceReserve(const fs::path& file) {
  // A larger file is good enough. A failed size query, as for a missing file, falls through to
  // writing the reserve anew.
  if (auto size = platform::fileSize(file); size && *size >= terrainReserveBytes) return core::ok();
  auto opened = platform::File::openForWriting(file, platform::WriteStart::fromEmpty);
  if (!opened) return std::unexpected(opened.error());
  RemoveOnExit cleanup(file);
  // Writes all 262,144 zeros instead of only setting a length, since a sparse file would hold no
  // space to give up later.
  const std::string zeros(static_cast<std::size_t>(terrainReserveBytes), '\0');
  if (auto written = opened->writeAll(zeros); !written) return written;
  if (auto flushed = opened->flush(); !flushed) return flushed;
  if (auto closed = opened->close(); !closed) return closed;
  cleanup.release();
  return core::ok();
}

FolderListing listFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code error;
  std::filesystem::directory_iterator next(folder, error);
  for (; !error && next != std::filesystem::directory_iterator(); next.increment(error)) entries.push_back(*next);
  // A failed step also ends the loop, so the error has to be looked at before the entries gathered
  // so far may pass as the whole folder.
  if (error) return core::fail("list " + folder.string() + ": " + error.message());
  return entries;
}

DiskCheck verifyDiskObject(const fs::path& file, std::int64_t expectedSize, std::string_view expectedDigest) {
  auto opened = platform::File::openForReading(file);
  if (!opened) return {false, opened.error()};
  auto size = opened->size();
  if (!size) return {false, size.error()};
  // The cheap size test spares hashing a partial or wrong file. It returns no error, which marks a
  // plain mismatch as opposed to a failed read.
  if (*size != expectedSize) return {false, std::nullopt};
  Sha256 hasher;
  std::string buffer(chunkBytes, '\0');
  for (;;) {
    auto count = opened->read(buffer.data(), buffer.size());
    if (!count) return {false, count.error()};
    if (*count == 0) break;
    hasher.update(std::string_view(buffer.data(), *count));
  }
  // The digests are compared as text, so `expectedDigest` must be written exactly as `hexDigest`
  // writes it.
  return {hasher.hexDigest() == expectedDigest, std::nullopt};
}

}  // namespace tavrin::terrain
