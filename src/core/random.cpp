/*
 * Returns bytes drawn from OpenSSL's RAND_bytes, or an error when it fails; a zero count gives an
 * empty string.
 */
#include "core/random.h"

#include <openssl/rand.h>

namespace tavrin::core {

Result<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return fail("cryptographic random source failed");
  }
  return bytes;
}

}  // namespace tavrin::core
