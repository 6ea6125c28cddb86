// The self-signed certificate of the HTTPS pairing listener and its TLS context. Both live only in
// memory, for the life of the listeners; nothing of them is ever written to disk.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"
#include "pairing/network_candidates.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::pairing {

// ECDSA P-256 key, random 128-bit serial, "Tavrin Bridge" as subject and issuer, valid from 60 s
// before its making to 9 hours after, server authentication only, not a CA, the given IPv4
// addresses as subject alternative names and no DNS name.
struct PairingCertificate {
  PairingCertificate() = default;
  PairingCertificate(PairingCertificate&&) = default;
  PairingCertificate& operator=(PairingCertificate&&) = default;
  ~PairingCertificate();  // wipes the key text

  std::string certificatePEM;  // "CERTIFICATE"
  std::string privateKeyPEM;   // PKCS #8 "PRIVATE KEY"
};

// 127.0.0.1 first, then each candidate's IPv4 address in order, without duplicates.
std::vector<std::string> pairingCertificateIPs(const std::vector<MobileNetworkCandidate>& candidates);

using WallClock = std::function<core::SystemTime()>;
core::Result<PairingCertificate> generatePairingCertificate(const std::vector<std::string>& ips,
                                                            const WallClock& clock = {});

struct TLSContextDeleter {
  void operator()(SSL_CTX* context) const;
};
using TLSContext = std::unique_ptr<SSL_CTX, TLSContextDeleter>;

// A server context with TLS 1.2 as the lowest version and the certificate as its only one.
core::Result<TLSContext> makePairingTLSContext(const PairingCertificate& certificate);

}  // namespace tavrin::pairing
