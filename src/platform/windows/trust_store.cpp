#include "platform/trust_store.h"

#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // the chain's time limit for fetching certificates
#include <windows.h>
#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>

namespace tavrin::platform {
namespace {

// A root or intermediate the machine lacks is fetched while the handshake waits on this thread;
// each fetch is bounded so that a dead network holds the connection only briefly.
constexpr DWORD kFetchTimeoutMilliseconds = 5000;

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using StorePointer = std::unique_ptr<void, StoreCloser>;
struct CertificateFreer {
  void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
using CertificatePointer = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using ChainPointer = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;
struct OpenSslFree {
  void operator()(char* text) const { OPENSSL_free(text); }
};

// The host the client bound the connection to: a name, which Windows' policy checks, or an address.
struct BoundHost {
  std::wstring name;
  std::string address;
};

std::optional<std::wstring> widen(const char* text) {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 1) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length);
  wide.pop_back();  // the terminator
  return wide;
}

std::optional<BoundHost> boundHost(X509_STORE_CTX* verification) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(verification, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return std::nullopt;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (std::unique_ptr<char, OpenSslFree> address{X509_VERIFY_PARAM_get1_ip_asc(param)}) return BoundHost{{}, address.get()};
  const char* name = X509_VERIFY_PARAM_get0_host(param, 0);
  if (name == nullptr) return std::nullopt;
  auto wide = widen(name);
  if (!wide) return std::nullopt;
  return BoundHost{std::move(*wide), {}};
}

// Copies `certificate` into `store`; the store's context of it.
CertificatePointer addToStore(HCERTSTORE store, X509* certificate) {
  unsigned char* der = nullptr;
  int size = i2d_X509(certificate, &der);
  if (size <= 0) return nullptr;
  PCCERT_CONTEXT added = nullptr;
  bool stored = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                                 static_cast<DWORD>(size), CERT_STORE_ADD_USE_EXISTING, &added);
  OPENSSL_free(der);
  return CertificatePointer(stored ? added : nullptr);
}

// Windows' chains from the peer's certificate to a root, for a server's use, with the certificates
// the peer sent as the only intermediates besides those Windows keeps or fetches.
ChainPointer buildChain(X509_STORE_CTX* verification) {
  StorePointer sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent || X509_STORE_CTX_get0_cert(verification) == nullptr) return nullptr;
  CertificatePointer leaf = addToStore(sent.get(), X509_STORE_CTX_get0_cert(verification));
  if (!leaf) return nullptr;
  STACK_OF(X509)* peerChain = X509_STORE_CTX_get0_untrusted(verification);  // the leaf again among them
  for (int i = 0; i < sk_X509_num(peerChain); ++i) {
    addToStore(sent.get(), sk_X509_value(peerChain, i));  // one Windows cannot read just goes unused
  }
  LPSTR serverUse[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverUse;
  para.dwUrlRetrievalTimeout = kFetchTimeoutMilliseconds;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &para, CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS,
                               nullptr, &chain)) {
    return nullptr;
  }
  return ChainPointer(chain);  // holds its own references to the certificates and the store
}

// Windows' SSL policy for a server: S_OK, or why the chain fails it.
HRESULT sslPolicyResult(PCCERT_CHAIN_CONTEXT chain, const BoundHost& host) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
  server.cbSize = sizeof server;
  server.dwAuthType = AUTHTYPE_SERVER;
  // An address was checked already; without a name, Windows checks the chain alone.
  server.pwszServerName = host.name.empty() ? nullptr : const_cast<WCHAR*>(host.name.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &server;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) return TRUST_E_FAIL;
  return static_cast<HRESULT>(status.dwError);
}

// The OpenSSL verification error nearest to the policy's reason, so that error texts name it.
int policyError(HRESULT reason) {
  switch (reason) {
    case S_OK: return X509_V_OK;
    case CERT_E_EXPIRED: return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_CN_NO_MATCH: return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT: return X509_V_ERR_CERT_UNTRUSTED;
    case CERT_E_CHAINING: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CRYPT_E_REVOKED: return X509_V_ERR_CERT_REVOKED;
    case CERT_E_WRONG_USAGE: return X509_V_ERR_INVALID_PURPOSE;
    case TRUST_E_CERT_SIGNATURE: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case TRUST_E_BASIC_CONSTRAINTS:
    case CERT_E_ROLE: return X509_V_ERR_INVALID_CA;
    case CERT_E_PATHLENCONST: return X509_V_ERR_PATH_LENGTH_EXCEEDED;
    case CERT_E_CRITICAL: return X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION;
    case CERT_E_INVALID_NAME: return X509_V_ERR_PERMITTED_VIOLATION;
    default: return X509_V_ERR_CERT_REJECTED;  // explicitly distrusted, a policy not met, and the rest
  }
}

// The same for the chain's own trust status. Revocation is not asked for (as Windows' own HTTP
// stack does by default), and a validity period outside the issuer's is no fault on Windows.
int trustStatusError(DWORD status) {
  struct Reason {
    DWORD flags;
    int error;
  };
  static constexpr Reason kReasons[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, X509_V_ERR_CERT_REJECTED},
      {CERT_TRUST_IS_PARTIAL_CHAIN, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, X509_V_ERR_CERT_UNTRUSTED},
      {CERT_TRUST_IS_NOT_TIME_VALID, X509_V_ERR_CERT_HAS_EXPIRED},
      {CERT_TRUST_IS_REVOKED, X509_V_ERR_CERT_REVOKED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, X509_V_ERR_INVALID_PURPOSE},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_IS_CYCLIC, X509_V_ERR_INVALID_CA},
      {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
           CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
           CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT,
       X509_V_ERR_PERMITTED_VIOLATION},
  };
  for (const auto& reason : kReasons) {
    if (status & reason.flags) return reason.error;
  }
  constexpr DWORD kNoFault = CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                             CERT_TRUST_IS_OFFLINE_REVOCATION;
  return (status & ~kNoFault) != 0 ? X509_V_ERR_CERT_REJECTED : X509_V_OK;
}

// Why one chain fails: its trust status, then the SSL policy. Both count, since an SSL policy may
// let a chain that stops short of any root pass (Wine's does).
int chainError(PCCERT_CHAIN_CONTEXT chain, const BoundHost& host) {
  if (int error = trustStatusError(chain->TrustStatus.dwErrorStatus); error != X509_V_OK) return error;
  return policyError(sslPolicyResult(chain, host));
}

// The best chain decides: the first to pass among the one Windows prefers and those it ranked
// lower (a cross-signed root may be trusted where the preferred one is not), else the preferred
// chain's reason.
int judge(PCCERT_CHAIN_CONTEXT chain, const BoundHost& host) {
  int preferred = chainError(chain, host);
  for (DWORD i = 0; preferred != X509_V_OK && i < chain->cLowerQualityChainContext; ++i) {
    if (chainError(chain->rgpLowerQualityChainContext[i], host) == X509_V_OK) return X509_V_OK;
  }
  return preferred;
}

int verdict(X509_STORE_CTX* verification) {
  auto host = boundHost(verification);
  // Every client connection binds its host; one that did not is refused, never accepted for any name.
  if (!host) return X509_V_ERR_HOSTNAME_MISMATCH;
  // Windows' policy matches names; an address is matched exactly against the certificate's addresses.
  if (!host->address.empty() &&
      X509_check_ip_asc(X509_STORE_CTX_get0_cert(verification), host->address.c_str(), 0) != 1) {
    return X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  ChainPointer chain = buildChain(verification);
  if (!chain) return X509_V_ERR_UNSPECIFIED;
  return judge(chain.get(), *host);
}

// OpenSSL's certificate verification step, replaced: 1 accepts the peer, 0 ends the handshake
// with the error set on `verification`.
int verifyAsWindowsDoes(X509_STORE_CTX* verification, void*) {
  int error = X509_V_ERR_OUT_OF_MEM;
  try {
    error = verdict(verification);
  } catch (...) {  // only allocation fails here; OpenSSL must not see an exception
  }
  X509_STORE_CTX_set_error(verification, error);
  return error == X509_V_OK ? 1 : 0;
}

}  // namespace

core::Status verifyWithSystemTrust(SSL_CTX* tls) {
  SSL_CTX_set_cert_verify_callback(tls, verifyAsWindowsDoes, nullptr);
  return core::ok();
}

}  // namespace tavrin::platform
