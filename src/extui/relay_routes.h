// The handler of the relay routes under "/api/v1/8111/": preflight, method and Origin checks,
// then one bounded read of the route's ExtUI resource with one retry after invalidating the
// selection, and a plain 502 "8111 unavailable" when both fail. Reads run on an event loop, so a
// request waiting for the game holds no thread.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "extui/diagnostics.h"
#include "extui/routes.h"
#include "extui/upstream.h"
#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/async_client.h"
#include "http/message.h"

namespace tavrin::extui {

class RelayRoutes {
 public:
  // `policy` and `upstream` must outlive the routes. `now` (may be empty: the steady clock) times
  // the reads and the diagnostics' window.
  RelayRoutes(const gateway::OriginPolicy& policy, GameUpstream& upstream, Clock now = {});
  ~RelayRoutes();  // ends the reads of `serve` callers; the server's own loop ends its own

  // `path` is one of the seven relay paths.
  bool isRoute(std::string_view path) const;
  // For a relay path without query; the router has set the security headers already. Answers
  // from the server's event loop through `reply`, without blocking.
  void serveDeferred(http::Request& request, const std::shared_ptr<http::DeferredReply>& reply);
  // The same for a caller that waits for the answer (a request that came with a body).
  void serve(http::ResponseWriter& response, http::Request& request);

  // Fills the router's relay slots with this object, which must outlive the router.
  void plugInto(gateway::RelaySlots& slots);

 private:
  friend class RelayCall;

  core::SteadyClock::time_point currentTime() const { return now_ ? now_() : core::SteadyClock::now(); }
  http::EventLoop& waitingCallersLoop();

  const gateway::OriginPolicy& policy_;
  GameUpstream& upstream_;
  http::AsyncClient client_{relayClientOptions()};
  Clock now_;
  RelayDiagnostics diagnostics_;
  std::mutex loopMu_;
  std::unique_ptr<http::EventLoopThread> waitingCallersLoop_;  // made at the first `serve`
};

}  // namespace tavrin::extui
