/*
 * Looks up Bridge paths in a fixed table and streams the chosen ExtUI resource through that
 * route's checks. A caller finds a route first and passes it to the fetch together with a
 * selection. The fetch builds the request and shares one check object between the header, data and
 * completion callbacks. That object remembers what the earlier callbacks saw, so the completion
 * can tell a refusal by the checks from a transfer that broke off.
 */
#include "extui/routes.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tavrin::extui {

namespace {

// Both limits are in bytes: 2 MiB here and 8 MiB below, the larger one for the map image alone.
constexpr std::int64_t jsonLimit = 2097152;
constexpr std::int64_t imageLimit = 8388608;

// Built on first use and not changed afterwards, so pointers to its entries stay valid for the
// rest of the run. std::less<> lets find take a string_view without building a std::string.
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
  // A fixed list instead of isspace keeps the result independent of the locale and of the sign of
  // char.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

const RouteDefinition* findRoute(std::string_view bridgePath) {
  const auto& table = routeTable();
  // The match is exact, so a trailing slash or another letter case finds nothing.
  auto found = table.find(bridgePath);
  return found == table.end() ? nullptr : &found->second;
}

bool contentTypeAllowed(std::string_view contentType, const std::vector<std::string>& allowed) {
  // Without a ";" find returns npos and substr takes the whole value. " Application/JSON ;
  // charset=utf-8" gives "Application/JSON" here and "application/json" after the lowering below.
  std::string mediaType(trim(contentType.substr(0, contentType.find(';'))));
  if (mediaType.empty()) return false;
  std::transform(mediaType.begin(), mediaType.end(), mediaType.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(allowed.begin(), allowed.end(), mediaType) != allowed.end();
}

namespace {

// The route's checks on a reply as it streams in, and the meaning of how the transfer ended.
class PayloadCheck {
 public:
  explicit PayloadCheck(const RouteDefinition& route) : route_(route) {}

  core::Status onHeaders(const http::ClientResponse& response) {
    // Set before the checks, so a refusal also counts as seen headers; refused_ is what tells the
    // two cases apart.
    headersSeen_ = true;
    if (response.status != 200) {
      refused_ = true;
      return core::fail("ExtUI returned " + std::to_string(response.status));
    }
    payload_.contentType = response.headers.get("Content-Type");
    if (!contentTypeAllowed(payload_.contentType, route_.allowedContentType)) {
      refused_ = true;
      return core::fail("ExtUI response type rejected");
    }
    return core::ok();
  }

  core::Status onData(std::string_view bytes) {
    // Subtracting avoids an overflowing sum, and the body never exceeds the limit, so the
    // difference cannot wrap. With 2097000 of 2097152 bytes held, a chunk of 152 still fits and
    // one of 153 is refused whole.
    if (bytes.size() > static_cast<std::size_t>(route_.maxBytes) - payload_.body.size()) {
      refused_ = true;
      return core::fail("ExtUI response rejected", core::ErrorKind::tooLarge);
    }
    payload_.body.append(bytes);
    return core::ok();
  }

  // Call it once, because it moves the payload out. The text of a refusal has to come back through
  // `sent`, since the check itself keeps only the flag.
  core::Result<RelayPayload> result(core::Result<http::ClientResponse> sent) {
    if (sent) return std::move(payload_);
    // A failure after the headers, not of our own making, happened while reading the body.
    core::Error error = sent.error();
    if (headersSeen_ && !refused_) error = error.wrap("ExtUI response read failed");
    return core::fail(std::move(error));
  }

 private:
  // Only a reference: the route must outlive the transfer, as the entries of the static table do.
  const RouteDefinition& route_;
  RelayPayload payload_;
  bool headersSeen_ = false;
  bool refused_ = false;
};

}  // namespace

void fetchExtUI(const http::AsyncClient& client, http::EventLoop& loop, const core::Context& context,
                const Selection& selection, const RouteDefinition& route, PayloadCallback done) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = selection.url(route.upstreamPath, route.upstreamQuery);
  request.headers.set("Accept", route.accept);

  // The callbacks own the check jointly, so it lives until the last of them is released.
  auto check = std::make_shared<PayloadCheck>(route);
  http::ResponseHandlers handlers;
  handlers.onHeaders = [check](const http::ClientResponse& response) { return check->onHeaders(response); };
  handlers.onData = [check](std::string_view bytes) { return check->onData(bytes); };
  client.start(loop, context, std::move(request), std::move(handlers),
               [check, done = std::move(done)](core::Result<http::ClientResponse> sent) {
                 done(check->result(std::move(sent)));
               });
}

http::ClientOptions relayClientOptions() {
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(1250);
  // A proxy could take a loopback address to mean its own machine.
  options.useSystemProxy = false;
  options.maxIdleConnections = 4;
  return options;
}

}  // namespace tavrin::extui
