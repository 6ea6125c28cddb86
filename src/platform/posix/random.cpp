#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tavrin::platform {

core::Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // Large requests may come back short, and a signal may interrupt one.
    ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::fail("cryptographic random source failed");
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace tavrin::platform
