// The seven ExtUI resources the web app reads through the Bridge, and the bounded relay read of
// one of them. Only GET requests ever reach ExtUI.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "extui/upstream.h"

namespace tavrin::http {
class Client;
}

namespace tavrin::extui {

struct RouteDefinition {
  std::string upstreamPath;
  std::vector<std::string> allowedContentType;  // lower case, no parameters
  std::int64_t maxBytes;
  std::string accept;         // the "Accept" header sent to ExtUI
  std::string upstreamQuery;  // raw query sent to ExtUI; "" for none
};

// The route for a Bridge path such as "/api/v1/8111/state"; null when there is none.
const RouteDefinition* findRoute(std::string_view bridgePath);

// The media type of `contentType` (before ";", trimmed, lower case) is one of `allowed`.
bool contentTypeAllowed(std::string_view contentType, const std::vector<std::string>& allowed);

struct RelayPayload {
  std::string body;
  std::string contentType;  // as received, parameters included
};

// The outcome of one relay read: the selection it used (none when resolution failed) and the
// payload or the failure.
struct RelayRead {
  std::optional<Selection> selection;
  core::Result<RelayPayload> payload;
};

// Resolves the upstream and reads `route` from it within `context` (a caller that goes away
// cancels the read). Failures: the resolver's, the client's, "ExtUI returned <status>",
// "ExtUI response type rejected", "ExtUI response rejected" (over the limit),
// "ExtUI response read failed: <cause>".
RelayRead fetchExtUI(http::Client& client, GameUpstream& upstream, const core::Context& context,
                     const RouteDefinition& route);

// The client for relay reads: 1.25 s per request in all, at most 4 idle connections, always
// direct, redirects never followed. Safe to share between requests.
std::shared_ptr<http::Client> newRelayClient();

}  // namespace tavrin::extui
