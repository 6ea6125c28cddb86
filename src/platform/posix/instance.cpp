/*
 * Lets one process at a time hold a named claim, through an exclusive flock on a file in the
 * user's runtime or cache folder. The winner gets a function that releases the claim and one that
 * records its address in the lock file; a loser reads the address from that same file. The lock
 * belongs to the open descriptor and ends with it, so a lock file left behind does not block the
 * next claim.
 */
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
#include <string_view>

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

// A recorded address reads back only whole: its line ends in a newline and holds only what a
// loopback listener's address holds; a partial write or a foreign file reads as unknown.
bool looksLikeAddress(std::string_view text) {
  if (text.empty() || text.size() > kMaxRecordedAddressBytes) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

std::string readHolderAddress(int fd) {
  // Room for the longest address, its newline and one byte more. A longer file fills the buffer,
  // and then either lacks the newline at the end or leaves a text one byte over the limit, so it
  // is refused.
  char buffer[kMaxRecordedAddressBytes + 2];
  const ssize_t read = ::pread(fd, buffer, sizeof buffer, 0);
  if (read < 2 || buffer[read - 1] != '\n') return "";
  const std::string_view text(buffer, static_cast<std::size_t>(read - 1));
  return looksLikeAddress(text) ? std::string(text) : "";
}

void recordAddressIn(int fd, const std::string& address) {
  // The descriptor is -1 once the claim is released, so a late record does nothing. Checking the
  // text here keeps out what readHolderAddress would refuse anyway.
  if (fd < 0 || !looksLikeAddress(address)) return;
  const std::string line = address + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
}

}  // namespace

core::Result<InstanceClaim> claimNamedInstance(const std::string& name) {
  auto folder = lockFolder();
  if (!folder) return std::unexpected(folder.error().wrap("Bridge instance lock"));
  auto path = *folder / (name + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail("Bridge instance lock: open " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because reading the address and closing the descriptor may both change errno.
    int code = errno;
    InstanceClaim heldElsewhere;
    // Stays empty when the holder has not recorded its address yet, so a caller must expect a
    // claim that is neither held nor has an address.
    if (code == EWOULDBLOCK) heldElsewhere.holderAddress = readHolderAddress(fd);
    ::close(fd);
    if (code == EWOULDBLOCK) return heldElsewhere;
    return core::fail("Bridge instance lock: " + std::string(std::strerror(code)));
  }
  [[maybe_unused]] int emptied = ::ftruncate(fd, 0);  // an address an earlier holder left is no longer true
  // Both functions of the claim share this one number. Release sets it to -1, so a second release
  // or a later record cannot reach an unrelated file that was given the same descriptor.
  auto held = std::make_shared<int>(fd);
  return InstanceClaim{true,
                       [held] {
                         if (*held >= 0) ::close(*held);
                         *held = -1;
                       },
                       [held](const std::string& address) { recordAddressIn(*held, address); }, {}};
}

core::Result<InstanceClaim> claimBridgeInstance() {
  return claimNamedInstance("TavrinBridge-" + std::to_string(::getuid()));
}

}  // namespace tavrin::platform
