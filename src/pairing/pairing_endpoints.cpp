/*
 * Serves the HTTP side of pairing: it checks who is asking, decodes a small JSON body, calls the
 * MobilePairingManager and maps its answer to a status code. The start path accepts loopback peers
 * and needs a listener handler set beforehand; the complete path takes a code or a token. plugInto
 * connects both to the relay's slots. The decoders are strict and return nullopt for whatever they
 * refuse, which the handlers answer with 400.
 */
#include "pairing/pairing_endpoints.h"

#include <boost/json.hpp>
#include <chrono>
#include <optional>

#include "pairing/origin_text.h"

namespace tavrin::pairing {

namespace {

namespace json = boost::json;

constexpr std::size_t kBodyLimit = 2048;
constexpr std::string_view kPairingMethods = "POST, OPTIONS";

// Up to `limit` bytes of the body; more may follow and is left unread. nullopt when reading fails.
std::optional<std::string> readAtMost(http::Request& request, std::size_t limit) {
  std::string body;
  char buffer[1024];
  while (body.size() < limit) {
    // The smaller of the two sizes keeps the body from passing the limit: with 1500 of 2048 bytes
    // read, the next call asks for 548.
    auto read = request.body->read(buffer, std::min(sizeof buffer, limit - body.size()));
    if (!read) return std::nullopt;
    if (*read == 0) break;
    body.append(buffer, *read);
  }
  return body;
}

// The first JSON value of the body, which must be an object and must end within the limit.
std::optional<json::object> decodeObject(http::Request& request) {
  auto body = readAtMost(request, kBodyLimit);
  if (!body) return std::nullopt;
  json::parser parser;
  boost::system::error_code error;
  // write_some stops after the first complete value, so text behind it is ignored. The error check
  // must come before release, which needs a finished value.
  parser.write_some(*body, error);
  if (error) return std::nullopt;  // also when the value does not end within the bytes read
  json::value value = parser.release();
  if (!value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// A string member, where null and absence both mean "".
bool readString(const json::value& value, std::string& out) {
  // `out` is left untouched here, so the caller must pass in an empty string for null to mean "".
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out.assign(value.as_string().data(), value.as_string().size());
  return true;
}

// The number must be an integer: 1.0 parses as a double and is refused, as is the string "1".
bool schemaVersionIsOne(const json::value& value) {
  if (value.is_int64()) return value.as_int64() == 1;
  if (value.is_uint64()) return value.as_uint64() == 1;
  return false;
}

// {"schema_version": 1, "edition": "Standard" | "Enhanced"}; any other member is invalid.
std::optional<std::string> decodeStartEdition(http::Request& request) {
  auto object = decodeObject(request);
  if (!object) return std::nullopt;
  // Starts false so that a body without schema_version is refused.
  bool versionOK = false;
  std::string edition;
  for (const auto& member : *object) {
    if (member.key() == "schema_version") {
      versionOK = schemaVersionIsOne(member.value());
    } else if (member.key() == "edition") {
      if (!readString(member.value(), edition)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!versionOK || !validMobileEdition(edition)) return std::nullopt;
  return edition;
}

struct CompleteRequest {
  std::string code;
  std::string token;
};

// {"schema_version": 1} with exactly one of "pairing_code" and "pairing_token" non-empty.
std::optional<CompleteRequest> decodeCompleteRequest(http::Request& request) {
  auto object = decodeObject(request);
  if (!object) return std::nullopt;
  bool versionOK = false;
  CompleteRequest decoded;
  for (const auto& member : *object) {
    if (member.key() == "schema_version") {
      versionOK = schemaVersionIsOne(member.value());
    } else if (member.key() == "pairing_code") {
      if (!readString(member.value(), decoded.code)) return std::nullopt;
    } else if (member.key() == "pairing_token") {
      if (!readString(member.value(), decoded.token)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // The two empty() results are equal when both texts are missing or both are given, so this one
  // comparison refuses both cases.
  if (!versionOK || decoded.code.empty() == decoded.token.empty()) return std::nullopt;
  return decoded;
}

// A declared length above 0, or a body of unknown length (chunked).
bool hasBody(const http::Request& request) {
  // A declared length of 0 counts as no body, which lets a start request fall back to the default
  // edition.
  if (request.contentLength) return *request.contentLength > 0;
  return request.headers.has("Transfer-Encoding");
}

// The peer's IP address, so that a phone's failed codes count together across its connections.
std::string clientKey(const http::Request& request) {
  // The port changes with each connection, so it is cut off. If the address cannot be split, the
  // whole text serves as the key.
  auto split = http::splitHostPort(request.peerAddress);
  if (split && !split->host.empty()) return split->host;
  return request.peerAddress;
}

void writeJSON(http::ResponseWriter& response, int status, const std::string& document) {
  response.header().set("Content-Type", "application/json");
  response.writeHeader(status);
  response.write(document + "\n");
}

}  // namespace

PairingEndpoints::PairingEndpoints(MobilePairingManager& manager, const gateway::OriginPolicy& policy,
                                   gateway::Clock clock)
    : manager_(manager), policy_(policy), clock_(std::move(clock)) {
  // Replacing an empty clock here lets the handlers call clock_ without a check.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// The lambdas hold a plain `this`, so this object must stay alive and in place for as long as the
// slots can be called.
void PairingEndpoints::plugInto(gateway::RelaySlots& slots) {
  slots.pairingStart = [this](http::ResponseWriter& response, http::Request& request, bool rotate) {
    serveMobilePairingStart(response, request, rotate);
  };
  slots.pairingComplete = [this](http::ResponseWriter& response, http::Request& request) {
    serveMobilePairingComplete(response, request);
  };
}

void PairingEndpoints::serveMobilePairingStart(http::ResponseWriter& response, http::Request& request, bool rotate) {
  gateway::setSecurityHeaders(response);
  // A phone can never start or rotate a session, on either listener.
  if (!request.peerAddress.empty() && !gateway::isLoopbackRemote(request.peerAddress)) {
    http::errorReply(response, 403, "loopback required");
    return;
  }
  if (request.method == "OPTIONS") {
    policy_.answerPreflight(response, request, kPairingMethods, "Content-Type");
    return;
  }
  if (request.method != "POST") {
    gateway::methodNotAllowed(response, kPairingMethods);
    return;
  }
  // The origin is settled before the body is read, so a refused page gets no parsing done.
  if (!policy_.allowOrigin(response, request)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }

  // A request without a body starts this edition; a body must name a valid one.
  std::string edition(kEnhancedEdition);
  if (hasBody(request)) {
    auto requested = decodeStartEdition(request);
    if (!requested) {
      http::errorReply(response, 400, "invalid pairing edition");
      return;
    }
    edition = std::move(*requested);
  }

  // The handler is dereferenced below, so a start before setListenerHandler has to end here.
  if (listenerHandler_ == nullptr) {
    http::errorReply(response, 503, "mobile pairing unavailable");
    return;
  }
  // A failure gets the same 503 as a missing handler; the manager's own error text is not sent to
  // the client.
  auto descriptor = manager_.startEdition(*listenerHandler_, clock_(), edition, rotate);
  if (!descriptor) {
    http::errorReply(response, 503, "mobile pairing unavailable");
    return;
  }
  writeJSON(response, 201, descriptor->toJSON());
}

void PairingEndpoints::serveMobilePairingComplete(http::ResponseWriter& response, http::Request& request) {
  gateway::setSecurityHeaders(response);
  if (request.method == "OPTIONS") {
    // A preflight carries no body, so it cannot show whether a code or a token will follow; the
    // origin is required either way. On success the call has already set
    // Access-Control-Allow-Origin, and the fields below complete the answer.
    if (!requirePairingListenerOrigin(response, request)) {
      http::errorReply(response, 403, "origin forbidden");
      return;
    }
    response.header().set("Access-Control-Allow-Methods", kPairingMethods);
    response.header().set("Access-Control-Allow-Headers", "Content-Type");
    response.writeHeader(204);
    return;
  }
  if (request.method != "POST") {
    gateway::methodNotAllowed(response, kPairingMethods);
    return;
  }

  auto offered = decodeCompleteRequest(request);
  if (!offered) {
    http::errorReply(response, 400, "invalid pairing request");
    return;
  }
  // The decoder guarantees that exactly one of the two is non-empty, so this flag also tells that
  // the token is present when it is false.
  const bool withCode = !offered->code.empty();
  // A typed code must come from the page this listener served; the token is proof enough.
  if (withCode && !requirePairingListenerOrigin(response, request)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }

  // Only the code path passes the client's address, under which attempts are counted. A token
  // claim has no such key.
  PairingResult result = withCode ? manager_.complete(clientKey(request), offered->code, clock_())
                                  : manager_.claim(offered->token, clock_());
  switch (result.outcome) {
    case PairingOutcome::completed:
      writeJSON(response, 200, result.completion.toJSON());
      return;
    case PairingOutcome::invalid:
      http::errorReply(response, 403, withCode ? "invalid pairing code" : "invalid pairing claim");
      return;
    // Retry-After is in seconds, so the client is told to wait a minute.
    case PairingOutcome::rateLimited:
      response.header().set("Retry-After", "60");
      http::errorReply(response, 429, "too many pairing attempts");
      return;
    case PairingOutcome::alreadyClaimed:
      http::errorReply(response, 410, "pairing code already used");
      return;
    case PairingOutcome::unavailable:
      http::errorReply(response, 401, "mobile pairing unavailable");
      return;
  }
}

bool PairingEndpoints::requirePairingListenerOrigin(http::ResponseWriter& response,
                                                    const http::Request& request) const {
  std::string origin = request.headers.get("Origin");
  auto parts = parseOrigin(origin);
  if (!parts) return false;
  if (parts->scheme != (request.tls ? "https" : "http")) return false;
  // The page must have been served by the very listener it talks to.
  if (!http::equalsIgnoreCase(parts->hostPort, request.host)) return false;
  if (!manager_.allowPairingOrigin(origin, request)) return false;
  response.header().set("Access-Control-Allow-Origin", origin);
  // The reply names one particular origin, so a cache must not reuse it for another.
  response.header().set("Vary", "Origin");
  return true;
}

}  // namespace tavrin::pairing
