#include "extui/routes.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "http/client.h"

namespace tavrin::extui {

namespace {

constexpr std::int64_t jsonLimit = 2097152;
constexpr std::int64_t imageLimit = 8388608;

const std::map<std::string, RouteDefinition, std::less<>>& routeTable() {
  static const std::map<std::string, RouteDefinition, std::less<>> table = {
      {"/api/v1/8111/state", {"/state", {"application/json"}, jsonLimit, "application/json", ""}},
      {"/api/v1/8111/indicators", {"/indicators", {"application/json"}, jsonLimit, "application/json", ""}},
      {"/api/v1/8111/map-objects", {"/map_obj.json", {"application/json"}, jsonLimit, "application/json", ""}},
      {"/api/v1/8111/map-info", {"/map_info.json", {"application/json"}, jsonLimit, "application/json", ""}},
      {"/api/v1/8111/map-image",
       {"/map.img", {"image/png", "image/jpeg"}, imageLimit, "image/png, image/jpeg", ""}},
      {"/api/v1/8111/icons-font",
       {"/icons.ttf",
        {"font/ttf", "application/x-font-ttf", "application/octet-stream"},
        jsonLimit,
        "font/ttf, application/octet-stream",
        ""}},
      {"/api/v1/8111/gamechat", {"/gamechat", {"application/json"}, jsonLimit, "application/json", "lastId=0"}},
  };
  return table;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Why a transfer stopped, when our own checks stopped it.
enum class Refusal { none, status, type, size };

}  // namespace

const RouteDefinition* findRoute(std::string_view bridgePath) {
  const auto& table = routeTable();
  auto found = table.find(bridgePath);
  return found == table.end() ? nullptr : &found->second;
}

bool contentTypeAllowed(std::string_view contentType, const std::vector<std::string>& allowed) {
  std::string mediaType(trim(contentType.substr(0, contentType.find(';'))));
  if (mediaType.empty()) return false;
  std::transform(mediaType.begin(), mediaType.end(), mediaType.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(allowed.begin(), allowed.end(), mediaType) != allowed.end();
}

RelayRead fetchExtUI(http::Client& client, GameUpstream& upstream, const core::Context& context,
                     const RouteDefinition& route) {
  auto selection = upstream.resolve(context);
  if (!selection) return {std::nullopt, std::unexpected(selection.error())};

  http::ClientRequest request;
  request.method = "GET";
  request.url = selection->url(route.upstreamPath, route.upstreamQuery);
  request.headers.set("Accept", route.accept);

  RelayPayload payload;
  Refusal refusal = Refusal::none;
  bool headersSeen = false;
  const auto limit = static_cast<std::size_t>(route.maxBytes);
  http::ResponseHandlers handlers;
  handlers.onHeaders = [&](const http::ClientResponse& response) -> core::Status {
    headersSeen = true;
    if (response.status != 200) {
      refusal = Refusal::status;
      return core::fail("ExtUI returned " + std::to_string(response.status));
    }
    payload.contentType = response.headers.get("Content-Type");
    if (!contentTypeAllowed(payload.contentType, route.allowedContentType)) {
      refusal = Refusal::type;
      return core::fail("ExtUI response type rejected");
    }
    return core::ok();
  };
  handlers.onData = [&](std::string_view bytes) -> core::Status {
    if (bytes.size() > limit - payload.body.size()) {
      refusal = Refusal::size;
      return core::fail("ExtUI response rejected", core::ErrorKind::tooLarge);
    }
    payload.body.append(bytes);
    return core::ok();
  };

  auto sent = client.send(context, request, handlers);
  if (!sent) {
    // A failure after the headers, not of our own making, happened while reading the body.
    core::Error error = sent.error();
    if (headersSeen && refusal == Refusal::none) error = error.wrap("ExtUI response read failed");
    return {*selection, std::unexpected(std::move(error))};
  }
  return {*selection, std::move(payload)};
}

std::shared_ptr<http::Client> newRelayClient() {
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(1250);
  options.useSystemProxy = false;
  options.maxIdleConnections = 4;
  return std::make_shared<http::Client>(options);
}

}  // namespace tavrin::extui
