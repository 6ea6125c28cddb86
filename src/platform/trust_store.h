// The certificate authorities the system trusts, for verifying the servers the clients reach.
#pragma once

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::platform {

// Adds the system's trusted authorities to `tls`'s verification store (Linux: OpenSSL's default
// file and folder; Windows: the ROOT certificate store).
core::Status loadSystemTrust(SSL_CTX* tls);

}  // namespace tavrin::platform
