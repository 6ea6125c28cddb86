#include "platform/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tavrin::platform {

// OpenSSL does not read Windows' certificate stores: the authorities of the ROOT store are
// copied into the context's verification store one by one. A certificate OpenSSL cannot read
// is skipped; none at all is an error, since then no server could be verified.
core::Status loadSystemTrust(SSL_CTX* tls) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return core::fail("tls: cannot open the system's ROOT certificate store");
  X509_STORE* verification = SSL_CTX_get_cert_store(tls);
  int added = 0;
  for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
       certificate = CertEnumCertificatesInStore(store, certificate)) {
    const unsigned char* der = certificate->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (parsed == nullptr) continue;
    if (X509_STORE_add_cert(verification, parsed) == 1) ++added;
    X509_free(parsed);  // the store keeps its own reference
  }
  CertCloseStore(store, 0);
  if (added == 0) return core::fail("tls: the system's ROOT certificate store holds no usable authority");
  return core::ok();
}

}  // namespace tavrin::platform
