#include "presentation/presentation_handlers.h"

#include <algorithm>
#include <optional>

#include "presentation/presentation_json.h"

namespace tavrin::presentation {

namespace {

constexpr std::string_view allowedMethods = "GET, PUT, OPTIONS";
constexpr std::string_view allowedHeaders = "Accept, Content-Type, X-Tavrin-Mobile-Pairing";

// The body as far as the limit, and whether more followed it.
struct LimitedBody {
  std::string bytes;
  bool overLimit = false;
};

// Reads at most one byte past the limit, so a large body is never held.
std::optional<LimitedBody> readLimitedBody(http::Request& request, std::size_t limit) {
  LimitedBody body;
  char buffer[1024];
  while (body.bytes.size() <= limit) {
    std::size_t wanted = std::min(sizeof buffer, limit + 1 - body.bytes.size());
    auto count = request.body->read(buffer, wanted);
    if (!count) return std::nullopt;
    if (*count == 0) break;
    body.bytes.append(buffer, *count);
  }
  if (body.bytes.size() > limit) {
    body.bytes.resize(limit);
    body.overLimit = true;
  }
  return body;
}

void replyJSON(http::ResponseWriter& response, int status, const std::string& document) {
  response.header().set("Content-Type", "application/json");
  response.writeHeader(status);
  response.write(document);
}

}  // namespace

void PresentationHandlers::plugInto(gateway::RelaySlots& slots) const {
  slots.weaponSelection = [this](http::ResponseWriter& w, http::Request& r) { serveWeaponSelection(w, r); };
  slots.timer = [this](http::ResponseWriter& w, http::Request& r) { serveTimerPresentation(w, r); };
}

void PresentationHandlers::serveWeaponSelection(http::ResponseWriter& response, http::Request& request) const {
  response.header().set("Cache-Control", "no-store");
  if (request.method == "OPTIONS") {
    policy_.answerPreflight(response, request, allowedMethods, allowedHeaders);
  } else if (request.method == "GET") {
    if (!policy_.allowOrigin(response, request)) return http::errorReply(response, 403, "origin forbidden");
    replyJSON(response, 200, weaponSelectionDocument(state_.weaponSelection()));
  } else if (request.method == "PUT") {
    if (!policy_.requireBrowserOrigin(response, request)) return http::errorReply(response, 403, "origin forbidden");
    putWeaponSelection(response, request);
  } else {
    gateway::methodNotAllowed(response, allowedMethods);
  }
}

void PresentationHandlers::putWeaponSelection(http::ResponseWriter& response, http::Request& request) const {
  // Only the first JSON value counts, so bytes past the limit matter only when that value
  // has not ended by then.
  auto reject = [&] { http::errorReply(response, 400, "weapon selection rejected"); };
  auto body = readLimitedBody(request, requestBodyLimit);
  if (!body) return reject();
  auto decoded = decodeWeaponSelectionRequest(body->bytes);
  if (!decoded || decoded->schemaVersion != 1) return reject();
  auto selected = state_.selectWeapon(decoded->selectedWeaponID);
  if (!selected) return reject();
  replyJSON(response, 200, weaponSelectionDocument(*selected));
}

void PresentationHandlers::serveTimerPresentation(http::ResponseWriter& response, http::Request& request) const {
  response.header().set("Cache-Control", "no-store");
  if (request.method == "OPTIONS") {
    return policy_.answerPreflight(response, request, allowedMethods, allowedHeaders);
  }
  const bool isPut = request.method == "PUT";
  if (!isPut && request.method != "GET") return gateway::methodNotAllowed(response, allowedMethods);
  if (!policy_.authorizeOrigin(response, request, /*allowLoopbackWithoutOrigin=*/!isPut)) {
    return http::errorReply(response, 403, "origin forbidden");
  }

  std::optional<TimerWrite> write;
  if (isPut) {
    // Nothing may follow the request's value, and a body past the limit never ends within it.
    auto reject = [&] { http::errorReply(response, 400, "timer presentation rejected"); };
    auto body = readLimitedBody(request, requestBodyLimit);
    if (!body || body->overLimit) return reject();
    auto decoded = decodeTimerWrite(body->bytes);
    if (!decoded) return reject();
    write = std::move(*decoded);
  }

  // The state is decided and copied under its lock; the reply goes out after it is released
  // so that a slow client never holds up the other callers.
  auto outcome = state_.timerRequest(timerCaller(request), write ? &*write : nullptr);
  replyJSON(response, outcome.conflict ? 409 : 200, timerPresentationDocument(outcome.presentation));
}

// The desktop page is its own listener's allowed Origin; a reader is the desktop page or
// anything that came through a pairing listener. A loopback request without Origin is neither.
TimerCaller PresentationHandlers::timerCaller(const http::Request& request) const {
  const bool pairingListener = policy_.pairing().usesPairingListener(request);
  const bool allowedOrigin = request.headers.get("Origin") == policy_.allowedOrigin();
  return {.desktop = !pairingListener && allowedOrigin, .reader = pairingListener || allowedOrigin};
}

}  // namespace tavrin::presentation
