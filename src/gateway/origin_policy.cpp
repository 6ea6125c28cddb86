/*
 * Decides from a request's Origin, peer address and listener whether it may proceed, and writes
 * the matching CORS, security and refusal headers. Admission sets headers as a side effect, so
 * handlers must call it before they write the status. The host tests parse numeric literals and
 * compare with "localhost"; they do no name lookup.
 */
#include "gateway/origin_policy.h"

#include "platform/address_text.h"  // inet_pton and inet_ntop

#include <cstring>

namespace tavrin::gateway {

bool OriginPolicy::authorizeOrigin(http::ResponseWriter& response, const http::Request& request,
                                   bool allowLoopbackWithoutOrigin) const {
  std::string origin = request.headers.get("Origin");
  // An Origin that is present settles the matter: a wrong one is refused even from a loopback
  // peer, since a browser on this machine connects from loopback too.
  if (!origin.empty()) {
    // A pairing page's Origin counts only on the listener that served that page, so neither the
    // loopback listener nor another LAN host's page can borrow it.
    if (origin != allowedOrigin_ && !pairing_.allowPairingOrigin(origin, request)) return false;
    response.header().set("Access-Control-Allow-Origin", origin);
    // The reply depends on the Origin, so a cache must not hand one origin's copy to another.
    response.header().set("Vary", "Origin");
    return true;
  }
  // An empty peer address is treated like a loopback one. Requests that change state pass false
  // here and so need an Origin unless they came through a pairing listener.
  if (allowLoopbackWithoutOrigin && (request.peerAddress.empty() || isLoopbackRemote(request.peerAddress))) {
    return true;
  }
  // Pairing-listener requests have passed the token gate already.
  return pairing_.usesPairingListener(request);
}

void OriginPolicy::allowPrivateNetwork(http::ResponseWriter& response, const http::Request& request) const {
  if (http::equalsIgnoreCase(request.headers.get("Access-Control-Request-Private-Network"), "true")) {
    response.header().set("Access-Control-Allow-Private-Network", "true");
  }
}

void OriginPolicy::answerPreflight(http::ResponseWriter& response, const http::Request& request,
                                   std::string_view methods, std::string_view headers, bool privateNetwork) const {
  // Comes first because it also sets the origin header that the 204 reply needs.
  if (!allowOrigin(response, request)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }
  response.header().set("Access-Control-Allow-Methods", methods);
  response.header().set("Access-Control-Allow-Headers", headers);
  if (privateNetwork) allowPrivateNetwork(response, request);
  response.writeHeader(204);
}

void setSecurityHeaders(http::ResponseWriter& response) { setSecurityHeaders(response, "default-src 'none'"); }

void setSecurityHeaders(http::ResponseWriter& response, std::string_view contentSecurityPolicy) {
  auto& headers = response.header();
  headers.set("Cache-Control", "no-store");
  headers.set("Content-Security-Policy", contentSecurityPolicy);
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("X-Content-Type-Options", "nosniff");
}

void methodNotAllowed(http::ResponseWriter& response, std::string_view allowed) {
  response.header().set("Allow", allowed);
  http::errorReply(response, 405, "method not allowed");
}

bool isIPv4Literal(std::string_view host) {
  in_addr address{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPLiteral(std::string_view host) {
  in6_addr address{};
  std::string text(host);
  return isIPv4Literal(host) || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool isLoopbackHost(std::string_view host) {
  if (http::equalsIgnoreCase(host, "localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool isLoopbackRemote(std::string_view address) {
  // A peer address that does not split into host and port counts as not loopback.
  auto split = http::splitHostPort(address);
  return split && isLoopbackHost(split->host);
}

}  // namespace tavrin::gateway
