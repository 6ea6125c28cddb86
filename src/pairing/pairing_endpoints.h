// The pairing HTTP endpoints: the desktop side starts or rotates a session, the phone completes
// it through a pairing listener with the code or the token.
#pragma once

#include <string_view>

#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/message.h"
#include "pairing/mobile_pairing.h"

namespace tavrin::pairing {

class PairingEndpoints {
 public:
  // `manager` and `policy` must outlive the endpoints. The clock defaults to the system clock.
  PairingEndpoints(MobilePairingManager& manager, const gateway::OriginPolicy& policy, gateway::Clock clock = {});

  // The handler that serves the pairing listeners once a start opens them (the relay). Until it is
  // set, starts answer 503 "mobile pairing unavailable".
  void setListenerHandler(http::Handler& handler) { listenerHandler_ = &handler; }

  // POST /api/v1/mobile/pairing/start (rotate false) and /rotate (rotate true), loopback only.
  void serveMobilePairingStart(http::ResponseWriter& response, http::Request& request, bool rotate);
  // POST /api/v1/mobile/pairing/complete, on a pairing listener.
  void serveMobilePairingComplete(http::ResponseWriter& response, http::Request& request);
  // The Origin is this very pairing listener's page; sets the CORS echo when true.
  bool requirePairingListenerOrigin(http::ResponseWriter& response, const http::Request& request) const;

  // Fills `pairingStart` and `pairingComplete`.
  void plugInto(gateway::RelaySlots& slots);

 private:
  MobilePairingManager& manager_;
  const gateway::OriginPolicy& policy_;
  gateway::Clock clock_;
  http::Handler* listenerHandler_ = nullptr;
};

}  // namespace tavrin::pairing
