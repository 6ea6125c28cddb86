// The certificate authorities the system trusts, for verifying the servers the clients reach.
#pragma once

#include <span>

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::platform {

// Adds the system's trusted authorities to `tls`'s verification store (Linux: the distribution's
// bundle, see loadTrustFrom; Windows: the ROOT certificate store).
core::Status loadSystemTrust(SSL_CTX* tls);

#ifndef _WIN32
// Where distributions keep their bundle of trusted authorities, the most common first.
extern const std::span<const char* const> distributionTrustBundles;

// SSL_CERT_FILE and SSL_CERT_DIR when either is set, and only what they name; else the first of
// `bundles` that exists. One program runs on every distribution, so OpenSSL's own built-in paths
// (those of the distribution it was built on) are not used.
core::Status loadTrustFrom(SSL_CTX* tls, std::span<const char* const> bundles);
#endif

}  // namespace tavrin::platform
