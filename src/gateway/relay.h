// The Bridge's single HTTP handler. Every request, on the loopback listener or a pairing LAN
// listener, enters `serveHTTP`, which dispatches it in one fixed order to the owning handler.
// The handlers are plugged in as slots so that each subsystem stays in its own library; a slot
// left empty answers as if its path did not exist.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/origin_policy.h"
#include "gateway/pairing_gate.h"
#include "http/message.h"

namespace tavrin::gateway {

using Clock = std::function<core::SystemTime()>;

struct RelaySlots {
  // /api/v1/mobile/pairing/start and /rotate (any listener); the flag tells rotate.
  std::function<void(http::ResponseWriter&, http::Request&, bool rotate)> pairingStart;
  // /mobile-pairing (any query, any listener).
  http::HandlerFunc trayPairingPage;
  // /api/v1/mobile/pairing/complete on a pairing listener.
  http::HandlerFunc pairingComplete;
  // Public mobile app files on a pairing listener.
  std::function<bool(const http::Request&)> isPublicPairingAsset;
  http::HandlerFunc mobileAppAsset;
  // Presentation, cache and relay routes.
  http::HandlerFunc timer;
  http::HandlerFunc weaponSelection;
  http::HandlerFunc cache;  // every path under /api/v1/cache/
  std::function<bool(std::string_view path)> isRelayRoute;
  http::HandlerFunc relayRoute;
  // The relay routes answered from the server's event loop (optional).
  std::function<void(http::Request&, const std::shared_ptr<http::DeferredReply>&)> relayRouteDeferred;
};

class Relay : public http::Handler {
 public:
  Relay(const OriginPolicy& policy, RelaySlots slots, Clock clock = {});

  void serveHTTP(http::ResponseWriter& response, http::Request& request) override;
  // Takes the requests bound for a relay route, which wait for the game without a thread.
  bool serveDeferred(http::Request& request, const std::shared_ptr<http::DeferredReply>& reply) override;

  // The status page at "/" and the health and capabilities replies.
  void serveBridgeStatus(http::ResponseWriter& response, const http::Request& request) const;
  void serveLocalState(http::ResponseWriter& response, const http::Request& request) const;

 private:
  // Where a request goes, in the router's fixed order: first the routes before the pairing gate.
  enum class Entry { hostForbidden, pairingStart, pairingRotate, trayPairingPage, pairingComplete, mobileAppAsset, gated };
  // Then, behind the gate and the security headers, the API routes.
  enum class Endpoint { timer, weaponSelection, cache, localState, relay, notFound };

  Entry entryFor(const http::Request& request, bool pairingListener) const;
  Endpoint endpointFor(const http::Request& request) const;
  bool hostAllowed(const http::Request& request, bool pairingListener) const;
  bool passesPairingGate(http::ResponseWriter& response, const http::Request& request) const;
  void serveGated(http::ResponseWriter& response, http::Request& request, bool pairingListener);
  void dispatchAPI(http::ResponseWriter& response, http::Request& request);

  const OriginPolicy& policy_;
  RelaySlots slots_;
  Clock clock_;
};

// The fixed texts of the local endpoints.
std::string_view healthReply();
std::string capabilitiesDocument();
std::string_view bridgeStatusPage();

}  // namespace tavrin::gateway
