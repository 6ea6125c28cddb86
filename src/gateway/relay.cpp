/*
 * Routes Bridge requests in two stages: first the host check and the entries reachable without a
 * pairing token, then the token gate and the API endpoints. Each stage first picks an enum value
 * and only then acts on it, so the immediate and the deferred way of answering share the same
 * decisions. The handlers are slots given at construction, and a path whose slot is empty falls
 * through to the later tests.
 */
#include "gateway/relay.h"

#include <chrono>

namespace tavrin::gateway {

namespace {

constexpr std::string_view pairingStartPath = "/api/v1/mobile/pairing/start";
constexpr std::string_view pairingRotatePath = "/api/v1/mobile/pairing/rotate";
constexpr std::string_view pairingCompletePath = "/api/v1/mobile/pairing/complete";
constexpr std::string_view trayPairingPath = "/mobile-pairing";
// The trailing slash keeps "/api/v1/cache" itself from matching.
constexpr std::string_view cachePrefix = "/api/v1/cache/";

}  // namespace

Relay::Relay(const OriginPolicy& policy, RelaySlots slots, Clock clock)
    : policy_(policy), slots_(std::move(slots)), clock_(std::move(clock)) {
  // Pairing expiry is judged in system time, so the default has to be the system clock, not a
  // steady one.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// A page whose host name was made to resolve to this machine (DNS rebinding) would otherwise read
// the API as a same-origin page. Loopback callers name a loopback host; phones use the address
// from the QR code.
bool Relay::hostAllowed(const http::Request& request, bool pairingListener) const {
  auto host = http::hostOfHostField(request.host);
  if (!host) return false;
  // The two listeners accept different hosts: "localhost" fails on the pairing listener, and a LAN
  // address fails on the other. A host field that cannot be parsed is refused on both.
  return pairingListener ? isIPv4Literal(*host) : isLoopbackHost(*host);
}

bool Relay::passesPairingGate(http::ResponseWriter& response, const http::Request& request) const {
  // A preflight carries no token and reveals nothing; its endpoint checks the Origin.
  if (request.method == "OPTIONS") return true;
  if (policy_.pairing().authorize(request.headers.get("X-Tavrin-Mobile-Pairing"), clock_())) return true;
  // The phone's page must be able to read the refusal to tell the player to pair again.
  setSecurityHeaders(response);
  // The result does not matter, as the reply is 401 either way; the call is made for the CORS
  // headers it sets when the Origin is admitted.
  if (request.headers.has("Origin")) policy_.allowOrigin(response, request);
  http::errorReply(response, 401, "mobile pairing unavailable");
  return false;
}

// The host test comes first, so no handler sees a request with a foreign host name. What matches
// none of the special entries is gated, including a start or rotate request that has a query.
Relay::Entry Relay::entryFor(const http::Request& request, bool pairingListener) const {
  if (!hostAllowed(request, pairingListener)) return Entry::hostForbidden;
  const bool noQuery = request.rawQuery.empty();
  const std::string& path = request.path;
  if (noQuery && path == pairingStartPath && slots_.pairingStart) return Entry::pairingStart;
  if (noQuery && path == pairingRotatePath && slots_.pairingStart) return Entry::pairingRotate;
  if (path == trayPairingPath && slots_.trayPairingPage) return Entry::trayPairingPage;
  if (noQuery && path == pairingCompletePath && pairingListener && slots_.pairingComplete) return Entry::pairingComplete;
  // The slots are tested before the last operand calls one of them, so an empty slot is not
  // invoked.
  if (pairingListener && slots_.isPublicPairingAsset && slots_.mobileAppAsset && slots_.isPublicPairingAsset(request)) {
    return Entry::mobileAppAsset;
  }
  return Entry::gated;
}

Relay::Endpoint Relay::endpointFor(const http::Request& request) const {
  const bool noQuery = request.rawQuery.empty();
  const std::string& path = request.path;
  if (noQuery && path == "/api/v1/presentation/timer" && slots_.timer) return Endpoint::timer;
  if (noQuery && path == "/api/v1/presentation/weapon-selection" && slots_.weaponSelection) {
    return Endpoint::weaponSelection;
  }
  // Takes the whole subtree and, unlike its neighbours, allows a query; the cache handler gets
  // both to interpret.
  if (path.starts_with(cachePrefix) && slots_.cache) return Endpoint::cache;
  if (noQuery && (path == "/healthz" || path == "/api/v1/capabilities")) return Endpoint::localState;
  if (noQuery && slots_.isRelayRoute && slots_.relayRoute && slots_.isRelayRoute(path)) return Endpoint::relay;
  return Endpoint::notFound;
}

void Relay::serveHTTP(http::ResponseWriter& response, http::Request& request) {
  const bool pairingListener = policy_.pairing().usesPairingListener(request);
  switch (entryFor(request, pairingListener)) {
    case Entry::hostForbidden:
      return http::errorReply(response, 403, "host forbidden");
    case Entry::pairingStart:
      return slots_.pairingStart(response, request, false);
    case Entry::pairingRotate:
      // Rotation shares the start handler, and the last argument tells the two apart.
      return slots_.pairingStart(response, request, true);
    case Entry::trayPairingPage:
      return slots_.trayPairingPage(response, request);
    case Entry::pairingComplete:
      return slots_.pairingComplete(response, request);
    case Entry::mobileAppAsset:
      return slots_.mobileAppAsset(response, request);
    case Entry::gated:
      return serveGated(response, request, pairingListener);
  }
}

void Relay::serveGated(http::ResponseWriter& response, http::Request& request, bool pairingListener) {
  // On false the gate has already written the 401 reply, so nothing more may be sent.
  if (pairingListener && !passesPairingGate(response, request)) return;
  // Stands after the gate, so a phone needs its token for this page too, and before the default
  // headers, because the page sets a wider policy.
  if (request.rawQuery.empty() && request.path == "/") return serveBridgeStatus(response, request);
  // Set before dispatch so that the endpoints' replies, the 404 included, carry these headers.
  setSecurityHeaders(response);
  dispatchAPI(response, request);
}

// Returns false with the reply untouched when the request is not a gated relay read or no deferred
// slot exists, so the caller can still answer it through serveHTTP. True means the reply is
// finished or handed on.
bool Relay::serveDeferred(http::Request& request, const std::shared_ptr<http::DeferredReply>& reply) {
  if (!slots_.relayRouteDeferred) return false;
  const bool pairingListener = policy_.pairing().usesPairingListener(request);
  if (entryFor(request, pairingListener) != Entry::gated || endpointFor(request) != Endpoint::relay) return false;
  auto& response = reply->response();
  // Keeps the order of serveGated: the token gate first, then the security headers, then the
  // handler.
  if (pairingListener && !passesPairingGate(response, request)) {
    // The gate wrote the refusal but does not end a deferred reply, and no handler will run to do
    // so.
    reply->finish();
    return true;
  }
  setSecurityHeaders(response);
  slots_.relayRouteDeferred(request, reply);
  return true;
}

// Slots are called without a test here because endpointFor names an endpoint only when its slot is
// filled.
void Relay::dispatchAPI(http::ResponseWriter& response, http::Request& request) {
  switch (endpointFor(request)) {
    case Endpoint::timer:
      return slots_.timer(response, request);
    case Endpoint::weaponSelection:
      return slots_.weaponSelection(response, request);
    case Endpoint::cache:
      return slots_.cache(response, request);
    case Endpoint::localState:
      return serveLocalState(response, request);
    case Endpoint::relay:
      return slots_.relayRoute(response, request);
    case Endpoint::notFound:
      return http::errorReply(response, 404, "not found");
  }
}

}  // namespace tavrin::gateway
