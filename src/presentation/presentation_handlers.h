// The HTTP handlers of the presentation routes, "/api/v1/presentation/weapon-selection" and
// "/api/v1/presentation/timer". The router hands them requests without query, after its
// pairing gate and with the common security headers set; each applies the Origin policy
// itself and marks every reply "Cache-Control: no-store".
#pragma once

#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/message.h"
#include "presentation/presentation_state.h"

namespace tavrin::presentation {

class PresentationHandlers {
 public:
  // `policy` and `state` must outlive the handlers.
  PresentationHandlers(const gateway::OriginPolicy& policy, PresentationState& state)
      : policy_(policy), state_(state) {}

  void serveWeaponSelection(http::ResponseWriter& response, http::Request& request) const;
  void serveTimerPresentation(http::ResponseWriter& response, http::Request& request) const;

  // Fills the router's timer and weapon-selection slots; the handlers must outlive the router.
  void plugInto(gateway::RelaySlots& slots) const;

 private:
  void putWeaponSelection(http::ResponseWriter& response, http::Request& request) const;
  TimerCaller timerCaller(const http::Request& request) const;

  const gateway::OriginPolicy& policy_;
  PresentationState& state_;
};

}  // namespace tavrin::presentation
