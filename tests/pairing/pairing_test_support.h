// Shared helpers of the pairing tests: certificate checks and a small raw HTTP/HTTPS client.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/message.h"

namespace tavrin::pairing::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseCertificatePEM(const std::string& pem);
std::int64_t unixTime(const ASN1_TIME* time);
// Checks every fixed property of a pairing certificate and its IP names in order (gtest expectations).
void expectPairingCertificate(X509* certificate, const std::vector<std::string>& ips);

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string error;  // set when the exchange failed
};

struct TLSOptions {
  bool enabled = false;
  int minVersion = 0;  // 0: library default
  int maxVersion = 0;
};

// One request over a fresh connection to `ip`:`port`; "Connection: close" is added.
Reply exchange(const std::string& ip, int port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {},
               const TLSOptions& tls = {});

// Sends `raw` as it stands and reads the reply until the server closes.
Reply exchangeRaw(const std::string& ip, int port, const std::string& raw, const TLSOptions& tls = {});

struct TLSHandshake {
  bool connected = false;
  int version = 0;
  X509Ptr peerCertificate;
};
TLSHandshake handshake(const std::string& ip, int port, int minVersion, int maxVersion);

}  // namespace tavrin::pairing::testing
