#include "platform/replace_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tavrin::platform {

namespace {

core::Status replacementFailed(int error) {
  auto kind = error == ENOSPC || error == EDQUOT ? core::ErrorKind::noSpace : core::ErrorKind::other;
  return core::fail(core::Error(std::strerror(error), kind).wrap("atomic file replacement failed"));
}

// Flushes a file or folder to disk.
int syncPath(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

bool holdsNul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

core::Status replaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (holdsNul(source) || holdsNul(target)) return replacementFailed(EINVAL);
  // The content must be on disk before the name points at it.
  if (int error = syncPath(source, O_RDONLY)) return replacementFailed(error);
  if (::rename(source.c_str(), target.c_str()) != 0) return replacementFailed(errno);
  // Then the new name itself.
  auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  if (int error = syncPath(folder, O_RDONLY | O_DIRECTORY)) return replacementFailed(error);
  return core::ok();
}

}  // namespace tavrin::platform
