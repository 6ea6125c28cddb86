// Files and folders as the Bridge's stores use them: owner-only by default, flushed to disk on
// request, closed on every way out. Paths are std::filesystem paths (UTF-16 on Windows).
// Errors read "<operation> <path>: <system text>"; a missing file or folder has the kind notFound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

// Who may read what is created: the owner only (files 0600, folders 0700), or everyone (0644,
// 0755). On Windows both take the folder's inherited permissions, which for the per-user
// folders are the owner's.
enum class Access { ownerOnly, everyoneReads };

enum class WriteStart { fromEmpty, atEnd };

class File {
 public:
  // An existing file, for reading.
  static core::Result<File> openForReading(const std::filesystem::path& path);
  // For writing; created (owner-only) when missing. `fromEmpty` drops the old content,
  // `atEnd` appends to it.
  static core::Result<File> openForWriting(const std::filesystem::path& path, WriteStart start);
  // A file that did not exist before, for writing; nothing when the name is already taken.
  static core::Result<std::optional<File>> createNew(const std::filesystem::path& path, Access access);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const;
  const std::filesystem::path& path() const { return path_; }

  // Up to `capacity` bytes; 0 at the end.
  core::Result<std::size_t> read(char* buffer, std::size_t capacity);
  // All of `bytes`, retrying short writes.
  core::Status writeAll(std::string_view bytes);
  // The size of the open file.
  core::Result<std::int64_t> size() const;
  // Owner-only again, whatever the process's file creation mask allowed.
  core::Status restrictToOwner();
  // Everything written so far, on disk.
  core::Status flush();
  // A hint to start writing [offset, offset + length) to disk without waiting.
  void startWriteback(std::int64_t offset, std::int64_t length);
  // Closes the file and reports what closing said, which a writer must check. Idempotent.
  core::Status close();

 private:
  File(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t release();

  static constexpr std::intptr_t noHandle = -1;
  std::intptr_t handle_ = noHandle;  // a file descriptor, or a Windows HANDLE
  std::filesystem::path path_;
};

// The bytes this user may still write on the file system that holds `folder`.
core::Result<std::uint64_t> freeDiskSpace(const std::filesystem::path& folder);
// Creates one folder; false when something of that name exists already.
core::Result<bool> makeDirectory(const std::filesystem::path& path, Access access);
// Whether the path names a folder (following links); a missing path is an error of kind notFound.
core::Result<bool> isDirectory(const std::filesystem::path& path);
// The size of a file; a missing file is an error of kind notFound.
core::Result<std::int64_t> fileSize(const std::filesystem::path& path);
// Removes a file; a missing file is an error of kind notFound.
core::Status removeFile(const std::filesystem::path& path);
// Removes a folder when it is empty, and otherwise leaves it.
void removeEmptyDirectory(const std::filesystem::path& path);
// Gives a file or folder a new name that must not be taken.
core::Status renameTo(const std::filesystem::path& from, const std::filesystem::path& to);

// The path as UTF-8 text, for messages and names (native bytes on POSIX).
std::string pathText(const std::filesystem::path& path);
// A path from UTF-8 text (native bytes on POSIX).
std::filesystem::path pathFromText(std::string_view text);

}  // namespace tavrin::platform
