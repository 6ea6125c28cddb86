#include "platform/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace tavrin::platform {

void startTlsLibrary() {
  // Once this ran, a later request to load the configuration (OpenSSL's default) does nothing.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace tavrin::platform
