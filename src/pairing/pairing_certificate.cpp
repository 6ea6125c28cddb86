/*
 * Makes a short-lived self-signed EC certificate for the pairing listener and turns such a pair
 * into a TLS server context. generatePairingCertificate fills one X509 with serial, validity,
 * public key, names and extensions, signs it last and hands certificate and key out as PEM text
 * through encodePEM. makePairingTLSContext goes the other way: it parses that text and checks that
 * the two halves match. pairingCertificateIPs prepares the address list in the dotted form that
 * addAddresses accepts. A failed OpenSSL call ends in openSSLFailure, which also empties the
 * thread's error queue.
 */
#include "pairing/pairing_certificate.h"

#include "platform/address_text.h"  // inet_pton and inet_ntop
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <set>

#include "platform/random.h"

namespace tavrin::pairing {

namespace {

// A phone whose clock runs up to a minute behind this machine would otherwise see a certificate
// that is not yet valid.
constexpr auto kBackdate = std::chrono::seconds(60);
constexpr auto kLifetime = std::chrono::seconds(32400);
constexpr const char* kCertificateName = "Tavrin Bridge";

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// a null pointer.
template <class T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSSLDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The first queued OpenSSL error, or `step` when the queue is empty.
std::unexpected<core::Error> openSSLFailure(const char* step) {
  unsigned long code = ERR_get_error();
  // ERR_get_error removed just the oldest entry. Dropping the rest keeps a later failure on this
  // thread from reporting a stale cause.
  ERR_clear_error();
  if (code == 0) return core::fail(step);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return core::fail(std::string(step) + ": " + text);
}

std::time_t toTimeT(core::SystemTime time) { return std::chrono::system_clock::to_time_t(time); }

core::Status setSerial(X509* certificate) {
  auto bytes = platform::randomBytes(16);
  if (!bytes) return core::fail(bytes.error());
  // The bytes are read as an unsigned big-endian number, so the serial cannot be negative.
  BNPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), 16, nullptr));
  // With a target given, BN_to_ASN1_INTEGER writes into the certificate's own serial field and
  // allocates nothing for the caller to free.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    return openSSLFailure("serial number");
  }
  return core::ok();
}

core::Status setName(X509* certificate) {
  // This pointer belongs to the certificate: the entries below change the subject in place, and it
  // must not be freed here. X509_set_issuer_name then copies the finished name, so it has to come
  // after both entries.
  X509_NAME* name = X509_get_subject_name(certificate);
  auto text = reinterpret_cast<const unsigned char*>(kCertificateName);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate, name) != 1) {
    return openSSLFailure("certificate name");
  }
  return core::ok();
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag.
core::Status addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Subject and issuer are the same certificate because it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext stores a copy, so `extension` still frees its own object.
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) return openSSLFailure("certificate extension");
  return core::ok();
}

// Ownership moves in steps: `octets` to `name`, then `name` to `names`, which frees everything
// pushed so far on an early return. Unlike pairingCertificateIPs, which skips text that is not
// IPv4, this fails on it.
core::Status addAddresses(X509* certificate, const std::vector<std::string>& ips) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return openSSLFailure("subject alternative names");
  for (const auto& ip : ips) {
    unsigned char raw[4];
    if (inet_pton(AF_INET, ip.c_str(), raw) != 1) return core::fail("certificate address is not IPv4: " + ip);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (octets == nullptr || name == nullptr || ASN1_OCTET_STRING_set(octets, raw, sizeof raw) != 1) {
      // Either pointer may be null here; both free functions accept that.
      ASN1_OCTET_STRING_free(octets);
      GENERAL_NAME_free(name);
      return openSSLFailure("subject alternative names");
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      // The failed push did not take `name`, and freeing it frees the octets it has owned since
      // the set0 call.
      GENERAL_NAME_free(name);
      return openSSLFailure("subject alternative names");
    }
  }
  // This encodes the list into the certificate, so `names` stays ours to free. The 0 marks the
  // extension as not critical.
  if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return openSSLFailure("subject alternative names");
  }
  return core::ok();
}

// The data pointer leads into the BIO's own buffer, so the text is copied out while the BIO still
// exists.
core::Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  if (size < 0) return openSSLFailure("PEM encoding");
  return std::string(data, static_cast<std::size_t>(size));
}

core::Result<PairingCertificate> encodePEM(X509* certificate, EVP_PKEY* key) {
  BIOPtr certificateBIO(BIO_new(BIO_s_mem()));
  // A secmem BIO takes its buffer from OpenSSL's secure heap when the process has set one up.
  BIOPtr keyBIO(BIO_new(BIO_s_secmem()));
  if (!certificateBIO || !keyBIO || PEM_write_bio_X509(certificateBIO.get(), certificate) != 1 ||
      PEM_write_bio_PrivateKey(keyBIO.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openSSLFailure("PEM encoding");
  }
  PairingCertificate pair;
  auto certificateText = bioText(certificateBIO.get());
  if (!certificateText) return core::fail(certificateText.error());
  auto keyText = bioText(keyBIO.get());
  if (!keyText) return core::fail(keyText.error());
  pair.certificatePEM = std::move(*certificateText);
  pair.privateKeyPEM = std::move(*keyText);
  return pair;
}

}  // namespace

PairingCertificate::~PairingCertificate() {
  // This runs before the string releases its storage, while the bytes can still be overwritten. A
  // compiler may drop a plain memset on memory about to be freed, but not OPENSSL_cleanse.
  if (!privateKeyPEM.empty()) OPENSSL_cleanse(privateKeyPEM.data(), privateKeyPEM.size());
}

std::vector<std::string> pairingCertificateIPs(const std::vector<MobileNetworkCandidate>& candidates) {
  std::vector<std::string> ips{"127.0.0.1"};
  std::set<std::string> taken{"127.0.0.1"};
  for (const auto& candidate : candidates) {
    in_addr address{};
    if (inet_pton(AF_INET, candidate.address.c_str(), &address) != 1) continue;
    char text[INET_ADDRSTRLEN] = {};
    // Printing the parsed address back gives one spelling per address, so that the set compares
    // like with like.
    inet_ntop(AF_INET, &address, text, sizeof text);
    if (taken.insert(text).second) ips.emplace_back(text);
  }
  return ips;
}

core::Result<PairingCertificate> generatePairingCertificate(const std::vector<std::string>& ips,
                                                            const WallClock& clock) {
  // The default argument is an empty std::function, and calling that would throw.
  auto now = [&] { return clock ? clock() : std::chrono::system_clock::now(); };
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return openSSLFailure("key generation");
  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) return openSSLFailure("certificate");
  if (auto serial = setSerial(certificate.get()); !serial) return core::fail(serial.error());

  core::SystemTime notBefore = now() - kBackdate;
  // 32400 s is 9 hours: with the clock at 12:00:00 the certificate runs from 11:59:00 to 21:00:00.
  core::SystemTime notAfter = now() + kLifetime;
  if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), toTimeT(notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()), toTimeT(notAfter)) == nullptr) {
    return openSSLFailure("validity");
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) return openSSLFailure("public key");

  // The braced list is built in full, left to right, before the loop starts. A failed step
  // therefore does not stop the later ones; the loop then reports the first failure.
  for (auto step : {setName(certificate.get()),
                    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature"),
                    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth"),
                    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE"),
                    addAddresses(certificate.get(), ips)}) {
    if (!step) return core::fail(step.error());
  }
  // The signature covers the fields set above, so a change after this point would invalidate it.
  // X509_sign returns the signature's length, hence the test against 0 and not 1.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return openSSLFailure("signature");
  return encodePEM(certificate.get(), key.get());
}

void TLSContextDeleter::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

core::Result<TLSContext> makePairingTLSContext(const PairingCertificate& certificate) {
  TLSContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return openSSLFailure("TLS context");
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) return openSSLFailure("TLS version");
  SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);  // an idle phone connection holds no record buffers

  // These BIOs read the strings in place without copying, so `certificate` must stay unchanged
  // until both are parsed.
  BIOPtr certificateBIO(BIO_new_mem_buf(certificate.certificatePEM.data(), static_cast<int>(certificate.certificatePEM.size())));
  BIOPtr keyBIO(BIO_new_mem_buf(certificate.privateKeyPEM.data(), static_cast<int>(certificate.privateKeyPEM.size())));
  if (!certificateBIO || !keyBIO) return openSSLFailure("key pair");
  X509Ptr x509(PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so the local pointers may release theirs. The last check
  // refuses a key that does not belong to the certificate.
  if (!x509 || !key || SSL_CTX_use_certificate(context.get(), x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    return openSSLFailure("key pair");
  }
  return context;
}

}  // namespace tavrin::pairing
