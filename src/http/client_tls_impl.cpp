/*
 * Builds the OpenSSL contexts that client connections share and ties each connection to the host
 * it must prove to be. A context is made on the first call for its PEM text, given its trust, then
 * kept in a map until the process ends. bindToHost works on a single SSL object and has to run
 * before the handshake, which verifies against what it sets.
 */
#include "http/client_tls_impl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "platform/trust_store.h"

namespace tavrin::http::detail {
namespace {

core::Status trustPem(SSL_CTX* tls, const std::string& pem) {
  // The BIO reads `pem` in place without copying it, so the text must outlive `input`.
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!input) return core::fail("tls: out of memory");
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
    int stored = X509_STORE_add_cert(store, certificate);
    // The store holds its own reference, so this one is released whether or not the add succeeded.
    X509_free(certificate);
    if (stored != 1) return core::fail("tls: cannot trust a certificate: " + lastTlsError());
    ++added;
  }
  ERR_clear_error();  // the end of the input reads as an error
  // A context that trusts nobody would reject every server, so this fails here with a clearer
  // reason.
  if (added == 0) return core::fail("tls: no certificate among the trusted ones");
  return core::ok();
}

core::Result<TlsContextPointer> makeContext(const std::string& trustedPem) {
  TlsContextPointer tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!tls) return core::fail("tls: cannot make a context: " + lastTlsError());
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  // Connections are kept alive instead; a session cache would only hold memory.
  SSL_CTX_set_session_cache_mode(tls.get(), SSL_SESS_CACHE_OFF);
  auto trusted = trustedPem.empty() ? platform::verifyWithSystemTrust(tls.get()) : trustPem(tls.get(), trustedPem);
  if (!trusted) return core::fail(trusted.error());
  return tls;
}

}  // namespace

core::Result<TlsContextPointer> clientTlsContext(const std::string& trustedPem) {
  static std::mutex mu;
  static std::map<std::string, TlsContextPointer> made;
  // The lock is held while a context is built, so simultaneous first callers share one. A failure
  // is not stored, and the next call tries again.
  std::lock_guard lock(mu);
  if (auto found = made.find(trustedPem); found != made.end()) return found->second;
  auto tls = makeContext(trustedPem);
  if (tls) made.emplace(trustedPem, *tls);
  return tls;
}

core::Status bindToHost(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is checked against the certificate's addresses and is never a server name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return core::ok();
  ERR_clear_error();
  // With this flag "*.example.com" still matches a host, but "f*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return core::fail("tls: cannot set the server name: " + lastTlsError());
  }
  return core::ok();
}

std::string lastTlsError() {
  // Takes the oldest queued error and drops the rest, so a second call straight after returns
  // "unknown error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace tavrin::http::detail
