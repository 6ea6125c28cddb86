/*
 * Builds X.509 certificates in memory with OpenSSL, for authorities and for the server
 * certificates below them. Each one takes the same path: a new key, an unsigned certificate, its
 * extensions, the signature, then PEM text. The signature covers everything before it, so no field
 * or extension may change after sign(). An authority keeps its certificate and key as raw pointers
 * and lends them to the helpers whenever it issues something. OpenSSL failures become exceptions
 * through check() and failed().
 */
#include "support/tls/certificate_authority.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tavrin::testing {
namespace {

constexpr long kDay = 24 * 60 * 60;

// The free function is a template argument, so the deleter has no state and each alias below can
// be built from a bare pointer.
template <class T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSSLDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSSLDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

// Reports the oldest queued error and drops the rest, so that a later failure is not explained by
// leftovers of this one.
[[noreturn]] void failed(const std::string& step) {
  char text[256] = "no OpenSSL error queued";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + step + ": " + text);
}

void check(bool fine, const std::string& step) {
  if (!fine) failed(step);
}

KeyPtr newKey() {
#ifdef _WIN32
  // Wine's chain engine now and then refuses a sound ECDSA signature (a run in six of the Windows
  // trust tests failed so); it checks RSA signatures reliably.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
#else
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
#endif
  check(key != nullptr, "key generation");
  return key;
}

// "DNS:name" or "IP:address" for each name.
std::string alternativeNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    OctetsPtr address(a2i_IPADDRESS(name.c_str()));
    // A name that is no address may queue an error, which failed() would otherwise report for some
    // later step.
    ERR_clear_error();
    if (!text.empty()) text += ',';
    text += (address ? "IP:" : "DNS:") + name;
  }
  return text;
}

// `value` is in OpenSSL's configuration syntax. The context supplies the certificates that "hash"
// and "keyid:always" read their keys from, so the subject's public key must be set before this
// call. X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension " + value);
}

struct Validity {
  long fromSeconds;  // relative to now
  long untilSeconds;
};

// An unsigned certificate for `subjectKey` named `commonName`, issued by `issuer` (itself when
// `issuer` is null).
X509Ptr makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, Validity validity) {
  X509Ptr certificate(X509_new());
  check(certificate && X509_set_version(certificate.get(), X509_VERSION_3) == 1, "certificate");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // A first byte of 0x00 becomes 0x40 and 0xFF becomes 0x7F, so the number always fills 16 bytes.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);  // positive, no leading zero byte
  ASN1_INTEGER* number = X509_get_serialNumber(certificate.get());
  check(ASN1_STRING_set(number, serial, sizeof serial) == 1, "serial number");
  // Both offsets count from the current time, and a negative one lies in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validity.fromSeconds) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity.untilSeconds) != nullptr,
        "validity");
  // The name belongs to the certificate and is edited in place, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0) == 1,
        "subject name");
  // For a self-issued certificate the issuer name is read from its own subject, so the subject has
  // to be filled in first.
  X509* signer = issuer ? issuer : certificate.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  check(X509_set_pubkey(certificate.get(), subjectKey) == 1, "public key");
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* issuerKey) {
  // X509_sign returns the signature's size, not 1, and 0 on failure.
  check(X509_sign(certificate, issuerKey, EVP_sha256()) != 0, "signature");
}

std::string pemOf(X509* certificate) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A server certificate for `names`, signed by `issuer` (or by itself when it is null).
CertificateAndKey serverCertificate(const std::vector<std::string>& names, X509* issuer, EVP_PKEY* issuerKey,
                                    Validity validity) {
  // The first name becomes the common name, so front() below needs a non-empty list.
  if (names.empty()) throw std::invalid_argument("test certificate: no names");
  auto key = newKey();
  EVP_PKEY* signingKey = issuer ? issuerKey : key.get();
  auto certificate = makeCertificate(names.front(), key.get(), issuer, validity);
  X509* signer = issuer ? issuer : certificate.get();
  addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), signer, NID_subject_alt_name, alternativeNames(names));
  // The key identifier comes from the issuer's subject key identifier, which both authority
  // constructors add. A self-signed leaf carries none, so it gets no such extension.
  if (issuer) addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
  sign(certificate.get(), signingKey);
  CertificateAndKey result;
  result.certificatePEM = pemOf(certificate.get());
  result.privateKeyPEM = pemOf(key.get());
  return result;
}

}  // namespace

CertificateAuthority::CertificateAuthority(const std::string& name) {
  auto key = newKey();
  // The start lies a minute back, so a clock slightly behind still finds the certificate valid.
  auto certificate = makeCertificate(name, key.get(), nullptr, {-60, 30 * kDay});
  addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  sign(certificate.get(), key.get());
  certificatePEM_ = pemOf(certificate.get());
  // Ownership moves to the raw members only after the last step that can throw. The destructor
  // does not run for a constructor that throws, so until here the smart pointers must do the
  // freeing.
  certificate_ = certificate.release();
  key_ = key.release();
}

CertificateAuthority::CertificateAuthority(const std::string& name, const CertificateAuthority& issuer) {
  auto key = newKey();
  auto certificate = makeCertificate(name, key.get(), issuer.certificate_, {-60, 30 * kDay});
  // pathlen:0 lets this authority sign server certificates but no further authority below it.
  addExtension(certificate.get(), issuer.certificate_, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(certificate.get(), issuer.certificate_, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate.get(), issuer.certificate_, NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), issuer.certificate_, NID_authority_key_identifier, "keyid:always");
  // The issuer's key signs, while the new key is kept for what this authority will issue. `issuer`
  // is used only during this call and may be destroyed afterwards.
  sign(certificate.get(), issuer.key_);
  certificatePEM_ = pemOf(certificate.get());
  certificate_ = certificate.release();
  key_ = key.release();
}

CertificateAuthority::~CertificateAuthority() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

CertificateAndKey CertificateAuthority::issue(const std::vector<std::string>& names) const {
  return serverCertificate(names, certificate_, key_, {-60, kDay});
}

CertificateAndKey CertificateAuthority::issueExpired(const std::vector<std::string>& names) const {
  // The validity runs from two days ago to one day ago, so it is over whatever the time of day.
  return serverCertificate(names, certificate_, key_, {-2 * kDay, -kDay});
}

CertificateAndKey selfSignedCertificate(const std::vector<std::string>& names) {
  return serverCertificate(names, nullptr, nullptr, {-60, kDay});
}

CertificateAndKey certificateFromUnknownAuthority(const std::vector<std::string>& names) {
  // The authority is destroyed on return; the result holds PEM text of its own.
  CertificateAuthority unknown("Unknown Test CA");
  return unknown.issue(names);
}

pairing::TLSContext serverTLSContext(const CertificateAndKey& certificate) {
  auto context = pairing::makePairingTLSContext(certificate);
  if (!context) throw std::runtime_error("test TLS context: " + context.error().message());
  return std::move(*context);
}

pairing::TLSContext serverTLSContext(const CertificateAndKey& certificate, const std::string& chainPEM) {
  auto context = serverTLSContext(certificate);
  // The BIO reads chainPEM in place without copying it.
  BIOPtr input(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())));
  check(input != nullptr, "chain PEM");
  int added = 0;
  while (X509Ptr link{PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)}) {
    // add1 takes a reference of its own, so `link` can still free its one at the end of each
    // round.
    check(SSL_CTX_add1_chain_cert(context.get(), link.get()) == 1, "chain certificate");
    ++added;
  }
  ERR_clear_error();  // the end of the input reads as an error
  check(added > 0, "no certificate in the chain PEM");
  return context;
}

}  // namespace tavrin::testing
