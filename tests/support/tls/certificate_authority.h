// An in-memory certificate authority for tests of HTTPS peer verification: a CA to trust, leaf
// certificates it issues for given names, and the leaves a client must refuse (expired,
// self-signed, from a CA it does not trust, for another name). Failures throw: a test cannot go
// on without its certificates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pairing/pairing_certificate.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavrin::testing {

// A certificate ("CERTIFICATE") and its PKCS #8 private key ("PRIVATE KEY"), both PEM.
using CertificateAndKey = pairing::PairingCertificate;

class CertificateAuthority {
 public:
  explicit CertificateAuthority(const std::string& name = "Tavrin Test CA");
  // An intermediate authority that `issuer` vouches for.
  CertificateAuthority(const std::string& name, const CertificateAuthority& issuer);
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  // The CA's certificate, for a client to trust.
  const std::string& certificatePEM() const { return certificatePEM_; }

  // A server certificate valid from a minute ago for a day. `names` are DNS names and IP
  // literals (IPv4 or IPv6), each a subject alternative name; the first is also the common name.
  CertificateAndKey issue(const std::vector<std::string>& names) const;
  // The same, but its validity ended a day ago.
  CertificateAndKey issueExpired(const std::vector<std::string>& names) const;

 private:
  X509* certificate_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string certificatePEM_;
};

// A server certificate for `names` that signs itself.
CertificateAndKey selfSignedCertificate(const std::vector<std::string>& names);
// A server certificate for `names` from a CA made for the call and never shown to anyone.
CertificateAndKey certificateFromUnknownAuthority(const std::vector<std::string>& names);

// A TLS server context (TLS 1.2 and up) serving `certificate`.
pairing::TLSContext serverTLSContext(const CertificateAndKey& certificate);
// The same, sending the certificates of `chainPEM` after its own.
pairing::TLSContext serverTLSContext(const CertificateAndKey& certificate, const std::string& chainPEM);

}  // namespace tavrin::testing
