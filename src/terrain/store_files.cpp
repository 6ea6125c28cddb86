#include "terrain/store_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_writer.h"
#include "core/random.h"
#include "platform/replace_file.h"
#include "terrain/file_descriptor.h"
#include "terrain/json_fields.h"
#include "terrain/manifest.h"
#include "terrain/sha256.h"

namespace tavrin::terrain {

namespace fs = std::filesystem;

namespace {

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

core::Result<NewFile> createUniqueFile(const fs::path& folder, std::string_view pattern) {
  auto star = pattern.find('*');
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto random = core::randomBytes(4);
    if (!random) return std::unexpected(random.error());
    std::uint32_t number = 0;
    std::memcpy(&number, random->data(), sizeof number);
    std::string name(pattern.substr(0, star));
    name += std::to_string(number);
    if (star != std::string_view::npos) name += pattern.substr(star + 1);
    fs::path path = folder / name;
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return NewFile{std::move(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(fileError("create", path, errno));
  }
  return core::fail("create temporary file in " + folder.string() + ": no free name");
}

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

core::Status makeDirectories(const fs::path& path, unsigned mode) {
  fs::path partial;
  for (const auto& element : path) {
    partial /= element;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return core::fail(fileError("mkdir", partial, errno));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return core::fail(fileError("stat", path, errno));
  if (!S_ISDIR(info.st_mode)) return core::fail(fileError("mkdir", path, ENOTDIR));
  return core::ok();
}

core::Result<fs::path> prepareDefaultTerrainRoot(const fs::path& userCacheDir) {
  const fs::path parent = userCacheDir / "Tavrin";
  const fs::path root = parent / "TavrinTerrain";
  const fs::path legacyFolder = parent / "BridgeCache";
  const fs::path legacy = legacyFolder / "v1";

  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(fileError("stat", root, errno));
    struct stat legacyInfo {};
    if (::stat(legacy.c_str(), &legacyInfo) == 0) {
      if (S_ISDIR(legacyInfo.st_mode)) {
        if (auto made = makeDirectories(parent, 0700); !made) return std::unexpected(made.error());
        if (::rename(legacy.c_str(), root.c_str()) != 0) {
          return std::unexpected(
              core::Error(std::strerror(errno)).wrap("migrate legacy terrain cache"));
        }
        ::rmdir(legacyFolder.c_str());  // only goes when empty
      }
    } else if (errno != ENOENT) {
      return std::unexpected(fileError("stat", legacy, errno));
    }
  }
  if (auto made = makeDirectories(root, 0700); !made) return std::unexpected(made.error());
  if (auto written = ensureTerrainReadme(root / fs::path(std::string(terrainReadmeName))); !written) {
    return std::unexpected(written.error());
  }
  return root;
}

core::Status ensureTerrainReadme(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EEXIST) return core::ok();  // never rewritten, whatever it holds
    return core::fail(fileError("create", file, errno));
  }
  if (auto written = writeAll(fd.get(), file, readmeText); !written) return written;
  if (::fsync(fd.get()) != 0) return core::fail(fileError("sync", file, errno));
  if (int error = fd.close()) return core::fail(fileError("close", file, error));
  return core::ok();
}

core::Result<std::string> readFileLimited(const fs::path& file, std::size_t limit) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fileError("open", file, errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("read", file, errno));
    }
    if (count == 0) return content;
    if (content.size() + static_cast<std::size_t>(count) > limit) {
      return core::fail("read " + file.string() + ": file is larger than " + std::to_string(limit) + " bytes",
                        core::ErrorKind::tooLarge);
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

core::Result<std::set<std::string>> loadTerrainSelection(const fs::path& file) {
  // The file is only ever written by this program; the bound only guards against a stray file.
  auto content = readFileLimited(file, maxMetadataBytes);
  if (!content) {
    if (content.error().is(core::ErrorKind::notFound)) return std::set<std::string>{};
    if (!content.error().is(core::ErrorKind::tooLarge)) return std::unexpected(content.error());
    return core::fail("terrain selection is invalid", core::ErrorKind::invalid);
  }
  auto invalid = [] { return core::fail("terrain selection is invalid", core::ErrorKind::invalid); };
  auto document = json::parseDocument(*content);
  if (!document) return invalid();
  auto object = json::asObject(*document, "selection");
  if (!object) return invalid();
  std::int64_t schemaVersion = 0;
  if (!json::readInteger(**object, "schema_version", schemaVersion) || schemaVersion != 1) return invalid();
  auto ids = json::readArray(**object, "map_ids");
  if (!ids) return invalid();
  std::set<std::string> selection;
  if (!*ids) return selection;
  for (const auto& id : **ids) {
    if (!id.is_string()) return invalid();
    std::string text(id.get_string());
    if (!validTerrainMapID(text)) return core::fail("terrain selection contains an invalid map", core::ErrorKind::invalid);
    selection.insert(std::move(text));
  }
  return selection;
}

core::Status saveTerrainSelection(const fs::path& file, const std::vector<std::string>& mapIDs) {
  core::JsonWriter writer;
  writer.beginObject().key("schema_version").integer(1).key("map_ids").beginArray();
  for (const auto& id : mapIDs) writer.string(id);
  writer.endArray().endObject();
  return writeFileReplacing(file, ".terrain-selection-*.tmp", writer.text());
}

core::Status saveVerifiedCatalog(const fs::path& file, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > maxMetadataBytes) {
    return core::fail("terrain catalog is unavailable or oversized", core::ErrorKind::invalid);
  }
  return writeFileReplacing(file, ".terrain-catalog-*.tmp", bytes);
}

core::Status writeFileReplacing(const fs::path& target, std::string_view pattern, std::string_view bytes) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto temporary = createUniqueFile(folder, pattern);
  if (!temporary) return std::unexpected(temporary.error());
  auto& [fd, path] = *temporary;
  RemoveOnExit cleanup(path);
  if (::fchmod(fd.get(), 0600) != 0) return core::fail(fileError("chmod", path, errno));
  if (auto written = writeAll(fd.get(), path, bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return core::fail(fileError("sync", path, errno));
  if (int error = fd.close()) return core::fail(fileError("close", path, error));
  if (auto moved = platform::replaceFile(path, target); !moved) return moved;
  cleanup.release();
  return core::ok();
}

FolderListing listFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code error;
  std::filesystem::directory_iterator next(folder, error);
  for (; !error && next != std::filesystem::directory_iterator(); next.increment(error)) entries.push_back(*next);
  if (error) return core::fail("list " + folder.string() + ": " + error.message());
  return entries;
}

DiskCheck verifyDiskObject(const fs::path& file, std::int64_t expectedSize, std::string_view expectedDigest) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {false, fileError("open", file, errno)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {false, fileError("stat", file, errno)};
  if (info.st_size != expectedSize) return {false, std::nullopt};
  Sha256 hasher;
  std::string buffer(chunkBytes, '\0');
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return {false, fileError("read", file, errno)};
    }
    if (count == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  return {hasher.hexDigest() == expectedDigest, std::nullopt};
}

}  // namespace tavrin::terrain
