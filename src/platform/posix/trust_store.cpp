#include "platform/trust_store.h"

#include <openssl/ssl.h>

namespace tavrin::platform {

core::Status verifyWithSystemTrust(SSL_CTX* tls) {
  if (SSL_CTX_set_default_verify_paths(tls) != 1) return core::fail("tls: cannot load the system's trusted authorities");
  return core::ok();
}

}  // namespace tavrin::platform
