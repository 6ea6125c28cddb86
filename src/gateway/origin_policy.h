// Who may call the Bridge: the one allowed browser Origin (and the paired phone's page), the
// CORS echo, the Private Network Access answer, the common security headers, loopback tests.
#pragma once

#include <string>
#include <string_view>

#include "gateway/pairing_gate.h"
#include "http/message.h"

namespace tavrin::gateway {

class OriginPolicy {
 public:
  // `pairing` must outlive the policy.
  OriginPolicy(std::string allowedOrigin, const PairingGate& pairing)
      : allowedOrigin_(std::move(allowedOrigin)), pairing_(pairing) {}

  const std::string& allowedOrigin() const { return allowedOrigin_; }
  const PairingGate& pairing() const { return pairing_; }

  // True when the request may proceed; with an admitted Origin the CORS headers are set.
  bool authorizeOrigin(http::ResponseWriter& response, const http::Request& request,
                       bool allowLoopbackWithoutOrigin) const;
  // For reads and preflights.
  bool allowOrigin(http::ResponseWriter& response, const http::Request& request) const {
    return authorizeOrigin(response, request, true);
  }
  // For requests that change state.
  bool requireBrowserOrigin(http::ResponseWriter& response, const http::Request& request) const {
    return authorizeOrigin(response, request, false);
  }
  // "Access-Control-Allow-Private-Network: true" when the preflight asks for it.
  void allowPrivateNetwork(http::ResponseWriter& response, const http::Request& request) const;

  // The preflight answer of an endpoint: 204 with its method and header lists (and the
  // private-network answer when `privateNetwork`), or 403 "origin forbidden".
  void answerPreflight(http::ResponseWriter& response, const http::Request& request, std::string_view methods,
                       std::string_view headers, bool privateNetwork = true) const;

 private:
  std::string allowedOrigin_;
  const PairingGate& pairing_;
};

// "Cache-Control", "Content-Security-Policy", "Referrer-Policy", "X-Content-Type-Options".
void setSecurityHeaders(http::ResponseWriter& response);
// The same with a page's own, wider content security policy.
void setSecurityHeaders(http::ResponseWriter& response, std::string_view contentSecurityPolicy);

// 405 "method not allowed" with "Allow" set to `allowed`.
void methodNotAllowed(http::ResponseWriter& response, std::string_view allowed);

// "localhost" in any case, or a loopback IP literal (127.0.0.0/8, ::1, IPv4-mapped 127/8).
bool isLoopbackHost(std::string_view host);
// A "host:port" peer whose host is loopback.
bool isLoopbackRemote(std::string_view address);
// An IP literal: dotted-quad IPv4 or IPv6 without zone.
bool isIPLiteral(std::string_view host);
bool isIPv4Literal(std::string_view host);

}  // namespace tavrin::gateway
