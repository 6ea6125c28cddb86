// How the clients decide whether to trust a server's certificate when the caller names no
// authorities of its own: the system's trust, as each platform keeps it.
#pragma once

#include <span>

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::platform {

// Makes `tls` verify each server against the system's trust, for the host bound to the connection
// (SSL_set1_host or an IP in its verification parameters). Linux: OpenSSL verifies against the
// distribution's bundle (see loadTrustFrom). Windows: OpenSSL runs the handshake, and
// Windows' own chain engine and SSL policy decide on the certificate, so that roots Windows fetches
// on demand, disallowed certificates and the purposes it allows each root all count; a refusal
// is reported as OpenSSL's nearest verification error.
core::Status verifyWithSystemTrust(SSL_CTX* tls);

#ifndef _WIN32
// Where distributions keep their bundle of trusted authorities, the most common first.
extern const std::span<const char* const> distributionTrustBundles;

// SSL_CERT_FILE and SSL_CERT_DIR when either is set, and only what they name; else the first of
// `bundles` that exists. One program runs on every distribution, so OpenSSL's own built-in paths
// (those of the distribution it was built on) are not used.
core::Status loadTrustFrom(SSL_CTX* tls, std::span<const char* const> bundles);
#endif

}  // namespace tavrin::platform
