// The seven ExtUI resources the web app reads through the Bridge, and the bounded relay read of
// one of them. Only GET requests ever reach ExtUI.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "extui/upstream.h"

#include "http/async_client.h"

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

using PayloadCallback = std::function<void(core::Result<RelayPayload>)>;

// Reads `route` from `selection` on `loop` (call it there; `done` runs there, once). A caller
// that goes away cancels the read. Failures: the client's, "ExtUI returned <status>",
// "ExtUI response type rejected", "ExtUI response rejected" (over the limit),
// "ExtUI response read failed: <cause>".
void fetchExtUI(const http::AsyncClient& client, http::EventLoop& loop, const core::Context& context,
                const Selection& selection, const RouteDefinition& route, PayloadCallback done);

// The options of relay reads: 1.25 s per request in all, at most 4 idle connections, always
// direct, redirects never followed.
http::ClientOptions relayClientOptions();

}  // namespace tavrin::extui
