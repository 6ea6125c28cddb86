// How the clients decide whether to trust a server's certificate when the caller names no
// authorities of its own: the system's trust, as each platform keeps it.
#pragma once

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::platform {

// Makes `tls` verify each server against the system's trust, for the host bound to the connection
// (SSL_set1_host or an IP in its verification parameters). Linux: OpenSSL verifies against the
// distribution's bundle (its default file and folder). Windows: OpenSSL runs the handshake, and
// Windows' own chain engine and SSL policy decide on the certificate, so that roots Windows fetches
// on demand, disallowed certificates and the purposes it allows each root all count; a refusal
// is reported as OpenSSL's nearest verification error.
core::Status verifyWithSystemTrust(SSL_CTX* tls);

}  // namespace tavrin::platform
