/*
 * Loads the trusted certificate authorities into an OpenSSL context. The environment variables
 * that OpenSSL names for a certificate file and folder come first; without them, the first
 * candidate path that is a regular file is used. Exactly one source is tried, and a failure to
 * load it is returned without moving on to the next.
 */
#include "platform/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string>

namespace tavrin::platform {
namespace {

constexpr std::array<const char*, 4> bundles = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch, SteamOS
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",                   // Alpine, the BSDs
};

// stat follows symbolic links, so a bundle path that links to a regular file counts.
bool isFile(const char* path) {
  struct stat info{};
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

core::Status loadNamed(SSL_CTX* tls, const char* file, const char* folder) {
  if (SSL_CTX_load_verify_locations(tls, file, folder) == 1) return core::ok();
  // The failed load leaves entries in OpenSSL's error queue for this thread, where the error check
  // of a later TLS call could take them for its own.
  ERR_clear_error();
  return core::fail(std::string("tls: cannot load the trusted authorities in ") + (file ? file : folder));
}

}  // namespace

const std::span<const char* const> distributionTrustBundles = bundles;

core::Status loadTrustFrom(SSL_CTX* tls, std::span<const char* const> candidates) {
  const char* file = environment(X509_get_default_cert_file_env());
  const char* folder = environment(X509_get_default_cert_dir_env());
  // Either variable alone is enough, and the one not set is passed as null. The candidates are
  // then ignored, so a wrong path in the environment shows up as an error.
  if (file || folder) return loadNamed(tls, file, folder);
  std::string tried;
  for (const char* bundle : candidates) {
    if (isFile(bundle)) return loadNamed(tls, bundle, nullptr);
    tried += tried.empty() ? bundle : std::string(", ") + bundle;
  }
  return core::fail("tls: no bundle of trusted authorities (looked for " + tried + "; " +
                    X509_get_default_cert_file_env() + " names another)");
}

core::Status verifyWithSystemTrust(SSL_CTX* tls) { return loadTrustFrom(tls, distributionTrustBundles); }

}  // namespace tavrin::platform
