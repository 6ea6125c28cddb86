#include "extui/relay_routes.h"

namespace tavrin::extui {

namespace {

constexpr std::string_view allowedMethods = "GET, OPTIONS";
constexpr std::string_view allowedHeaders = "Accept, X-Tavrin-Mobile-Pairing";
constexpr int attempts = 2;

}  // namespace

RelayRoutes::RelayRoutes(const gateway::OriginPolicy& policy, GameUpstream& upstream,
                         std::shared_ptr<http::Client> client, Clock now)
    : policy_(policy), upstream_(upstream), client_(std::move(client)), now_(now), diagnostics_(std::move(now)) {}

bool RelayRoutes::isRoute(std::string_view path) const { return findRoute(path) != nullptr; }

void RelayRoutes::plugInto(gateway::RelaySlots& slots) {
  slots.isRelayRoute = [this](std::string_view path) { return isRoute(path); };
  slots.relayRoute = [this](http::ResponseWriter& response, http::Request& request) { serve(response, request); };
}

void RelayRoutes::serve(http::ResponseWriter& response, http::Request& request) {
  const RouteDefinition* route = findRoute(request.path);
  if (!route) {
    http::errorReply(response, 404, "not found");
    return;
  }
  if (request.method == "OPTIONS") {
    policy_.answerPreflight(response, request, allowedMethods, allowedHeaders);
    return;
  }
  if (request.method != "GET") {
    gateway::methodNotAllowed(response, allowedMethods);
    return;
  }
  if (!policy_.allowOrigin(response, request)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }
  relay(response, request, *route);
}

void RelayRoutes::relay(http::ResponseWriter& response, http::Request& request, const RouteDefinition& route) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto start = currentTime();
    RelayRead read = fetchExtUI(*client_, upstream_, request.context, route);
    auto elapsed = currentTime() - start;

    if (read.payload) {
      diagnostics_.recovered(route.upstreamPath, *read.selection, elapsed);
      response.header().set("Content-Type", read.payload->contentType);
      response.header().set("Content-Length", std::to_string(read.payload->body.size()));
      response.writeHeader(200);
      response.write(read.payload->body);
      return;
    }
    if (auto gone = request.context.err()) {
      // The browser went away: nobody is left to answer.
      diagnostics_.failed(route.upstreamPath, read.selection, elapsed, relayErrorKind(*gone, true), false);
      return;
    }
    bool invalidated = upstream_.invalidate(read.selection);
    std::string_view kind = relayErrorKind(read.payload.error(), false);
    if (!read.selection) kind = kind == "upstream_timeout" ? "discovery_timeout" : "discovery";
    diagnostics_.failed(route.upstreamPath, read.selection, elapsed, kind, invalidated);
  }
  http::errorReply(response, 502, "8111 unavailable");
}

}  // namespace tavrin::extui
