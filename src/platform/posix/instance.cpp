#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/paths.h"

namespace tavrin::platform {

namespace {

core::Result<std::filesystem::path> lockFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return std::filesystem::path(runtime);
  auto cache = userCacheDir();
  if (!cache) return std::unexpected(cache.error());
  auto folder = *cache / "Tavrin";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::fail("create " + folder.string() + ": " + ec.message());
  return folder;
}

}  // namespace

core::Result<InstanceClaim> claimNamedInstance(const std::string& name) {
  auto folder = lockFolder();
  if (!folder) return std::unexpected(folder.error().wrap("Bridge instance lock"));
  auto path = *folder / (name + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail("Bridge instance lock: open " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return InstanceClaim{};
    return core::fail("Bridge instance lock: " + std::string(std::strerror(code)));
  }
  auto held = std::make_shared<int>(fd);
  return InstanceClaim{true, [held] {
                         if (*held >= 0) ::close(*held);
                         *held = -1;
                       }};
}

core::Result<InstanceClaim> claimBridgeInstance() {
  return claimNamedInstance("TavrinBridge-" + std::to_string(::getuid()));
}

}  // namespace tavrin::platform
