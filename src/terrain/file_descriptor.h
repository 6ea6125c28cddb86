// A POSIX file descriptor closed on every way out, and the error text of a failed file call
// (internal to this library).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::terrain {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The close result (an errno value, 0 for success), which a writer must check.
  int close() {
    if (fd_ < 0) return 0;
    int result = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// "<operation> <path>: <system text>"; a missing file keeps the not-found kind.
inline core::Error fileError(std::string_view operation, const std::filesystem::path& path, int error) {
  return core::Error(std::string(operation) + " " + path.string() + ": " + std::strerror(error),
                     error == ENOENT ? core::ErrorKind::notFound : core::ErrorKind::other);
}

// Writes all of `bytes`, retrying short writes.
inline core::Status writeAll(int fd, const std::filesystem::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return core::ok();
}

// A file created new (0600, never one that existed before) and its name.
struct NewFile {
  FileDescriptor fd;
  std::filesystem::path path;
};

// Creates a file in `folder` named after `pattern`, with a random number in place of "*".
core::Result<NewFile> createUniqueFile(const std::filesystem::path& folder, std::string_view pattern);

// Removes a file by name when the scope ends, unless it was moved away.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin::terrain
