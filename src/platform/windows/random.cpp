/*
 * Fills a string with bytes from the system's preferred random generator. A request takes a 32-bit
 * count, so larger ones go in pieces; a failure returns no bytes at all.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace tavrin::platform {

core::Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ULONG piece = static_cast<ULONG>(std::min<std::size_t>(count - filled, ULONG_MAX));
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + filled), piece,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return core::fail("cryptographic random source failed");
    filled += piece;
  }
  return bytes;
}

}  // namespace tavrin::platform
