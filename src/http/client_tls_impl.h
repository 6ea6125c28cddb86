// The TLS side of the clients: one verifying context per set of trusted authorities, and the
// per-connection settings that tie a handshake to the host the caller named.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tavrin::http::detail {

using TlsContextPointer = std::shared_ptr<SSL_CTX>;

// A client context (TLS 1.2 at least, the peer verified) trusting the system's authorities, or
// only those in `trustedPem` when it is not empty. Made once per distinct `trustedPem` and kept,
// so that the system's trust is set up once, when the first HTTPS request needs it.
core::Result<TlsContextPointer> clientTlsContext(const std::string& trustedPem);

// Sends `host` as the server name (when it is a name) and requires the certificate to match it.
core::Status bindToHost(SSL* ssl, const std::string& host);

// OpenSSL's reason for the last failure on this thread, for error texts.
std::string lastTlsError();

}  // namespace tavrin::http::detail
