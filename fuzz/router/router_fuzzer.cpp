// The router on arbitrary request bytes, as the server meets them: the header is cut at the same
// 16,384-byte limit and read by the same Beast parser, turned into a request the way the server
// does, and dispatched by the real relay to the real pairing, presentation, asset and cache
// handlers (no pairing session, no store) and the real relay routes over a game that never
// answers. Only the tray page is a stand-in. The first byte picks the listener and the peer.
//
// Every reply must be a known status with clean header fields and "nosniff"; every reply past
// the status page carries the common security headers.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>

#include "common/fuzz_check.h"
#include "core/log.h"
#include "extui/relay_routes.h"
#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/client.h"
#include "http/recorder.h"
#include "pairing/asset_proxy.h"
#include "pairing/mobile_pairing.h"
#include "pairing/pairing_endpoints.h"
#include "presentation/presentation_handlers.h"
#include "terrain/cache_api.h"

using namespace tavrin;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kMaxHeaderBytes = 16384;  // the server's limit, request line to blank line

class SilentGame : public extui::GameUpstream {
 public:
  bool invalidate(const std::optional<extui::Selection>&) override { return false; }
  core::Result<extui::Selection> resolve(const core::Context&) override { return core::fail("no game here"); }
  void resolveLater(const core::Context&, SelectionCallback done) override { done(core::fail("no game here")); }
};

struct Bridge {
  gateway::Clock clock = [] { return core::SystemTime(std::chrono::seconds(1'800'000'000)); };
  pairing::MobilePairingManager manager{
      [](std::string_view, std::string_view) -> core::Result<http::Listener> { return core::fail("no listening"); },
      [](int, int) -> core::Result<std::vector<pairing::MobileNetworkCandidate>> { return core::fail("no networks"); }};
  gateway::OriginPolicy policy{"https://tavrin.app", manager};
  pairing::PairingEndpoints pairingEndpoints{manager, policy, clock};
  pairing::MobileAppAssetProxy assets{manager, "https://tavrin.app/mobile/", clock};
  presentation::PresentationState state{"AAAAAAAAAAAAAAAAAAAAAAAAAA"};
  presentation::PresentationHandlers presentationHandlers{policy, state};
  terrain::CacheAPI cache{policy, nullptr};
  SilentGame game;
  extui::RelayRoutes relayRoutes{policy, game};
  bool earlyHandlerRan = false;  // a handler of the steps before the security headers
  std::unique_ptr<gateway::Relay> relay;

  Bridge() {
    core::Logger::process().setSink([](std::string_view) {});
    gateway::RelaySlots slots;
    pairingEndpoints.plugInto(slots);
    assets.plugInto(slots);
    presentationHandlers.plugInto(slots);
    slots.cache = [this](http::ResponseWriter& w, http::Request& r) { cache.serve(w, r); };
    relayRoutes.plugInto(slots);
    slots.trayPairingPage = [](http::ResponseWriter& w, http::Request&) {
      gateway::setSecurityHeaders(w);
      w.write("tray page");
    };
    markEarly(slots.trayPairingPage);
    markEarly(slots.pairingComplete);
    markEarly(slots.mobileAppAsset);
    auto start = slots.pairingStart;
    slots.pairingStart = [this, start](http::ResponseWriter& w, http::Request& r, bool rotate) {
      earlyHandlerRan = true;
      start(w, r, rotate);
    };
    relay = std::make_unique<gateway::Relay>(policy, std::move(slots), clock);
  }

  void markEarly(http::HandlerFunc& slot) {
    slot = [this, inner = slot](http::ResponseWriter& w, http::Request& r) {
      earlyHandlerRan = true;
      inner(w, r);
    };
  }
};

// The header block as the server cuts it: leading blank lines skipped, up to and including the
// first empty line, within the limit.
std::optional<std::string_view> headerBlock(std::string_view& data) {
  while (data.starts_with("\r\n")) data.remove_prefix(2);
  auto end = data.substr(0, kMaxHeaderBytes).find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  auto header = data.substr(0, end + 4);
  data.remove_prefix(end + 4);
  return header;
}

// The request the server would hand the relay; nullopt where the server answers by itself.
std::optional<http::Request> serverRequest(std::string_view header, std::string_view body) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(header.size() + 1));
  parser.body_limit(boost::none);
  boost::system::error_code error;
  std::size_t used = 0;
  while (!error && !parser.is_header_done() && used < header.size()) {
    used += parser.put(boost::asio::buffer(header.data() + used, header.size() - used), error);
  }
  if (error || !parser.is_header_done()) return std::nullopt;
  auto& message = parser.get();
  http::Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto target = http::parseTarget(request.target);
  if (!target) return std::nullopt;
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  for (const auto& field : message) request.headers.add(field.name_string(), field.value());
  auto hosts = request.headers.values("Host");
  if (hosts.size() > 1 || (message.version() == 11 && hosts.empty())) return std::nullopt;
  request.host = hosts.empty() ? std::string() : hosts.front();
  auto expect = request.headers.get("Expect");
  if (!expect.empty() && !http::equalsIgnoreCase(expect, "100-continue")) return std::nullopt;
  if (auto length = parser.content_length()) {
    request.contentLength = *length;
  } else if (!parser.chunked()) {
    request.contentLength = 0;
  }
  request.body = std::make_shared<http::StringBodyReader>(std::string(body));
  return request;
}

bool cleanField(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

void checkReply(const Bridge& bridge, const http::Request& request, const http::ResponseRecorder& response) {
  int status = response.status();
  FUZZ_CHECK(status >= 100 && status <= 599 && http::statusText(status) != "Unknown", "a known status");
  for (const auto& [name, value] : response.headers()) {
    FUZZ_CHECK(!name.empty() && cleanField(name) && cleanField(value), "header fields without line breaks");
  }
  const auto& headers = response.headers();
  FUZZ_CHECK(headers.get("X-Content-Type-Options") == "nosniff", "every reply says nosniff");

  const bool hostRefused = status == 403 && response.body() == "host forbidden\n";
  const bool gated = bridge.manager.usesPairingListener(request) && status == 401;
  const bool statusPage = request.path == "/" && request.rawQuery.empty();
  if (bridge.earlyHandlerRan || hostRefused || gated || statusPage) return;
  FUZZ_CHECK(headers.get("Cache-Control") == "no-store", "security headers: Cache-Control");
  FUZZ_CHECK(!headers.get("Content-Security-Policy").empty(), "security headers: Content-Security-Policy");
  FUZZ_CHECK(headers.get("Referrer-Policy") == "no-referrer", "security headers: Referrer-Policy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > 2 * kMaxHeaderBytes) return 0;
  static Bridge* bridge = new Bridge;  // lives as long as the fuzzing process

  const unsigned char where = data[0];
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  auto header = headerBlock(rest);
  if (!header) return 0;
  auto request = serverRequest(*header, rest);
  if (!request) return 0;
  request->localAddress = (where & 1) ? "192.168.1.20:41000" : "127.0.0.1:8878";
  request->peerAddress = (where & 2) ? "192.168.1.30:52000" : "127.0.0.1:50000";
  request->tls = (where & 4) != 0;

  bridge->earlyHandlerRan = false;
  http::ResponseRecorder response;  // keeps HEAD bodies, so refusals can be told apart by their text
  bridge->relay->serveHTTP(response, *request);
  checkReply(*bridge, *request, response);
  return 0;
}
