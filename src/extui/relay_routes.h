// The handler of the relay routes under "/api/v1/8111/": preflight, method and Origin checks,
// then one bounded read of the route's ExtUI resource with one retry after invalidating the
// selection, and a plain 502 "8111 unavailable" when both fail.
#pragma once

#include <memory>
#include <string_view>

#include "extui/diagnostics.h"
#include "extui/routes.h"
#include "extui/upstream.h"
#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/message.h"

namespace tavrin::extui {

class RelayRoutes {
 public:
  // `policy` and `upstream` must outlive the routes. `now` (may be empty: the steady clock) times
  // the reads and the diagnostics' window.
  RelayRoutes(const gateway::OriginPolicy& policy, GameUpstream& upstream, std::shared_ptr<http::Client> client,
              Clock now = {});

  // `path` is one of the seven relay paths.
  bool isRoute(std::string_view path) const;
  // For a relay path without query; the router has set the security headers already.
  void serve(http::ResponseWriter& response, http::Request& request);

  // Fills the router's relay slots with this object, which must outlive the router.
  void plugInto(gateway::RelaySlots& slots);

 private:
  void relay(http::ResponseWriter& response, http::Request& request, const RouteDefinition& route);
  core::SteadyClock::time_point currentTime() const { return now_ ? now_() : core::SteadyClock::now(); }

  const gateway::OriginPolicy& policy_;
  GameUpstream& upstream_;
  std::shared_ptr<http::Client> client_;
  Clock now_;
  RelayDiagnostics diagnostics_;
};

}  // namespace tavrin::extui
