/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and the path. A
 * File owns one descriptor: the open functions create it, moving hands it on and leaves noHandle
 * behind, and close or the destructor gives it up. The free functions below work on paths and keep
 * no state. The destructor and move assignment drop the result of closing, so a caller that cares
 * about it calls close itself first.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

// The kind lets a caller tell a missing file, or a full disk or exhausted quota, from other
// failures without reading the message. The error number is passed in as a value because later
// calls may change errno.
core::Error fileError(std::string_view operation, const fs::path& path, int error) {
  return core::Error(std::string(operation) + " " + pathText(path) + ": " + std::strerror(error),
                     error == ENOENT                      ? core::ErrorKind::notFound
                     : error == ENOSPC || error == EDQUOT ? core::ErrorKind::noSpace
                                                          : core::ErrorKind::other);
}

mode_t fileMode(Access access) { return access == Access::ownerOnly ? 0600 : 0644; }
mode_t folderMode(Access access) { return access == Access::ownerOnly ? 0700 : 0755; }

}  // namespace

core::Result<File> File::openForReading(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  return File(fd, path);
}

core::Result<File> File::openForWriting(const fs::path& path, WriteStart start) {
  // With O_APPEND the system places each write at the file's current end, so a second process
  // appending to the same file does not overwrite these bytes.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (start == WriteStart::atEnd ? O_APPEND : O_TRUNC);
  // The mode counts only when this call creates the file; an existing one keeps its permissions,
  // which restrictToOwner can narrow.
  int fd = ::open(path.c_str(), flags, fileMode(Access::ownerOnly));
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  return File(fd, path);
}

core::Result<std::optional<File>> File::createNew(const fs::path& path, Access access) {
  // O_EXCL makes the check for an existing name and the creation one step, so of two processes
  // racing for a name only one gets the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode(access));
  if (fd >= 0) return std::optional<File>(File(fd, path));
  // A taken name is an expected outcome, not an error: the result succeeds and holds an empty
  // optional.
  if (errno == EEXIST) return std::optional<File>();
  return std::unexpected(fileError("create", path, errno));
}

File::File(File&& other) noexcept : handle_(other.release()), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then take over noHandle.
  if (this != &other) {
    (void)close();
    handle_ = other.release();
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return handle_ != noHandle; }

std::intptr_t File::release() { return std::exchange(handle_, noHandle); }

core::Result<std::size_t> File::read(char* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t count = ::read(static_cast<int>(handle_), buffer, capacity);
    // Zero means the end of the file when capacity is not zero. A count below capacity is no sign
    // of the end, so a caller that wants everything reads until zero.
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return std::unexpected(fileError("read", path_, errno));
  }
}

core::Status File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // The system may take only part of the bytes, so the loop goes on with the rest: if 4 of 10
    // are taken, the next call offers 6. After an error, the parts already taken stay in the file.
    ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::ok();
}

core::Result<std::int64_t> File::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return std::unexpected(fileError("stat", path_, errno));
  return static_cast<std::int64_t>(info.st_size);
}

core::Status File::restrictToOwner() {
  if (::fchmod(static_cast<int>(handle_), fileMode(Access::ownerOnly)) != 0) {
    return std::unexpected(fileError("chmod", path_, errno));
  }
  return core::ok();
}

core::Status File::flush() {
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(fileError("sync", path_, errno));
  return core::ok();
}

// Only starts the range on its way to disk and drops the result, so it promises nothing about
// durability; flush is the call that waits and reports. On Linux a length of zero means up to the
// end of the file.
void File::startWriteback([[maybe_unused]] std::int64_t offset, [[maybe_unused]] std::int64_t length) {
#ifdef __linux__
  ::sync_file_range(static_cast<int>(handle_), offset, length, SYNC_FILE_RANGE_WRITE);
#endif
}

core::Status File::close() {
  if (!isOpen()) return core::ok();
  // The handle is given up before the close, so a failed close is not tried again. Linux frees the
  // number even when close reports an error, and a second close could hit a file opened since.
  int fd = static_cast<int>(release());
  if (::close(fd) != 0) return std::unexpected(fileError("close", path_, errno));
  return core::ok();
}

core::Result<bool> makeDirectory(const fs::path& path, Access access) {
  if (::mkdir(path.c_str(), folderMode(access)) == 0) return true;
  // The existing entry may also be a plain file, so false does not prove that a folder is there;
  // isDirectory answers that.
  if (errno == EEXIST) return false;
  return std::unexpected(fileError("mkdir", path, errno));
}

core::Result<bool> isDirectory(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(fileError("stat", path, errno));
  return S_ISDIR(info.st_mode);
}

core::Result<std::int64_t> fileSize(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(fileError("stat", path, errno));
  return static_cast<std::int64_t>(info.st_size);
}

core::Status removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(fileError("remove", path, errno));
  return core::ok();
}

// The system refuses to remove a folder that still has entries, and that failure is ignored like
// the others, so this can be called without checking first.
void removeEmptyDirectory(const fs::path& path) { ::rmdir(path.c_str()); }

core::Status renameTo(const fs::path& from, const fs::path& to) {
  // An existing target file is replaced in one step. Both paths must be on the same file system,
  // or the call fails; the error names only the source.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(fileError("rename", from, errno));
  return core::ok();
}

core::Result<std::uint64_t> freeDiskSpace(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::unexpected(fileError("statvfs", folder, errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. Widening both before multiplying keeps the product from overflowing
  // where the fields are 32 bits wide.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string pathText(const fs::path& path) { return path.native(); }

fs::path pathFromText(std::string_view text) { return fs::path(std::string(text)); }

}  // namespace tavrin::platform
