/*
 * Answers the cache routes by turning each request into one call on the local data store and the
 * store's errors into HTTP statuses. Control enters at serve, which settles the preflight, the
 * Origin, the missing store and the query before it picks a route. Selection bodies pass through a
 * bounded read, a JSON parse and a strict member check before the store sees them. Object bodies
 * are handed to the store as a reader, and objects are sent back in chunks. The handlers keep no
 * state of their own and use the store without a null check, so they may run only after serve has
 * made it.
 */
#include "terrain/cache_api.h"

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "terrain/store.h"

namespace tavrin::terrain {

namespace {

constexpr std::string_view cachePrefix = "/api/v1/cache/";
constexpr std::string_view objectsPrefix = "/api/v1/cache/objects/";
constexpr std::size_t selectionBodyLimit = 65'536;
constexpr std::size_t maxSelectionIDs = 512;
constexpr std::size_t objectReplyChunkBytes = 131'072;

// An empty list is not the same as no list: `"map_ids": []` counts as given and therefore clashes
// with a priority map, while null or a missing member does not.
struct SelectionRequest {
  std::optional<std::vector<std::string>> mapIDs;  // absent or null: not given
  std::string priorityMapID;
};

// Reads at most `limit` bytes; `cut` tells whether the body went on beyond them.
core::Result<std::string> readUpTo(http::BodyReader& body, std::size_t limit, bool& cut) {
  std::string bytes;
  char buffer[16384];
  cut = false;
  while (bytes.size() < limit) {
    // The smaller of buffer and remaining allowance keeps the total within the limit: with 60,000
    // of 65,536 bytes read, the next read asks for 5,536.
    auto count = body.read(buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return bytes;
    bytes.append(buffer, *count);
  }
  cut = true;
  return bytes;
}

// The first JSON value of the body; what follows it is not read.
std::optional<boost::json::value> decodeFirstValue(http::Request& request) {
  bool cut = false;
  auto bytes = readUpTo(*request.body, selectionBodyLimit, cut);
  if (!bytes) return std::nullopt;
  boost::json::stream_parser parser;
  boost::system::error_code error;
  // write_some stops at the end of the first complete value and does not treat what follows as an
  // error, which write would do.
  parser.write_some(bytes->data(), bytes->size(), error);
  if (error) return std::nullopt;
  // A top-level number such as `12` has no end of its own, so the parser is not done until finish
  // declares the input over. An empty or half-written body fails there.
  if (!parser.done()) {
    // Finishing here instead could accept a number whose remaining digits lie beyond the limit.
    if (cut) return std::nullopt;  // cut off by the limit
    parser.finish(error);
    if (error) return std::nullopt;
  }
  return parser.release();
}

// Returns nothing for any malformed body, which the caller answers with 400. A body of `null`
// gives the same empty selection as `{}`.
std::optional<SelectionRequest> decodeSelection(http::Request& request) {
  auto value = decodeFirstValue(request);
  if (!value) return std::nullopt;
  SelectionRequest selection;
  if (value->is_null()) return selection;
  if (!value->is_object()) return std::nullopt;
  for (const auto& member : value->get_object()) {
    const auto& field = member.value();
    if (member.key() == "map_ids") {
      // Null leaves the member as if it had not been sent.
      if (field.is_null()) continue;
      if (!field.is_array()) return std::nullopt;
      std::vector<std::string> ids;
      for (const auto& id : field.get_array()) {
        if (!id.is_string()) return std::nullopt;
        ids.emplace_back(id.get_string());
      }
      selection.mapIDs = std::move(ids);
    } else if (member.key() == "priority_map_id") {
      if (field.is_null()) continue;
      if (!field.is_string()) return std::nullopt;
      selection.priorityMapID = field.get_string();
    } else {
      return std::nullopt;  // unknown member
    }
  }
  // The IDs are counted as sent, repeats included: 512 pass, 513 are refused.
  if (selection.mapIDs && selection.mapIDs->size() > maxSelectionIDs) return std::nullopt;
  return selection;
}

}  // namespace

// The store may be null here; serve checks it on each request.
CacheAPI::CacheAPI(const gateway::OriginPolicy& policy, std::shared_ptr<LocalDataStore> store)
    : policy_(policy), store_(std::move(store)) {}

// The order of the checks decides which error a client sees. The Origin comes before the store, so
// a forbidden Origin gets 403 even when the store is missing.
void CacheAPI::serve(http::ResponseWriter& response, http::Request& request) const {
  if (request.method == "OPTIONS") {
    policy_.answerPreflight(response, request, "GET, PUT, DELETE, OPTIONS", "Content-Type, X-Tavrin-Mobile-Pairing");
    return;
  }
  // The Origin is checked before the path and method, so even a 404 or 405 carries the CORS answer.
  bool writes = request.method == "PUT" || request.method == "DELETE";
  if (!policy_.authorizeOrigin(response, request, !writes)) {
    http::errorReply(response, 403, "origin forbidden");
    return;
  }
  // Everything below dereferences store_, so no route may be added above this check.
  if (!store_) {
    http::errorReply(response, 503, "local data store unavailable");
    return;
  }
  const std::string& path = request.path;
  // No cache route takes a query, so any non-empty one is answered as an unknown path.
  if (!request.rawQuery.empty() || !path.starts_with(cachePrefix)) {
    http::errorReply(response, 404, "not found");
    return;
  }
  if (path == "/api/v1/cache/catalog") {
    if (request.method != "GET") return gateway::methodNotAllowed(response, "GET, OPTIONS");
    return serveCatalog(response);
  }
  if (path == "/api/v1/cache/status") {
    if (request.method != "GET") return gateway::methodNotAllowed(response, "GET, OPTIONS");
    return serveStatus(response, 200);
  }
  if (path == "/api/v1/cache/selection") {
    if (request.method != "PUT") return gateway::methodNotAllowed(response, "PUT, OPTIONS");
    return serveSelection(response, request);
  }
  if (path.starts_with(objectsPrefix))
    return serveObject(response, request, std::string_view(path).substr(objectsPrefix.size()));
  http::errorReply(response, 404, "not found");
}

// Sends the catalog bytes exactly as readCatalog returns them. Both failures are 503; only the
// text tells a catalog that does not exist yet from one that could not be read or did not pass its
// checks.
void CacheAPI::serveCatalog(http::ResponseWriter& response) const {
  auto catalog = store_->readCatalog();
  if (!catalog) {
    http::errorReply(
        response, 503,
        catalog.error().is(core::ErrorKind::notFound) ? "terrain catalog not ready" : "terrain catalog unavailable");
    return;
  }
  response.header().set("Content-Type", "application/json");
  response.header().set("Cache-Control", "no-store");
  response.writeHeader(200);
  response.write(*catalog);
}

// Serves both the status route, with 200, and an accepted selection, with 202, so a client gets
// the same document from either.
void CacheAPI::serveStatus(http::ResponseWriter& response, int status) const {
  std::string document = cacheStatusJSON(store_->status());
  response.header().set("Content-Type", "application/json");
  response.writeHeader(status);
  response.write(document);
}

void CacheAPI::serveSelection(http::ResponseWriter& response, http::Request& request) const {
  auto selection = decodeSelection(request);
  if (!selection) {
    http::errorReply(response, 400, "terrain selection rejected");
    return;
  }
  // An empty priority_map_id counts as not given, so it may stand beside map_ids.
  if (!selection->priorityMapID.empty() && selection->mapIDs) {
    http::errorReply(response, 400, "use either map_ids or priority_map_id");
    return;
  }
  // With neither member given, the store receives an empty list, just as for `"map_ids": []`.
  auto changed = !selection->priorityMapID.empty()
                     ? store_->requestMap(selection->priorityMapID)
                     : store_->setSelectedMaps(selection->mapIDs.value_or(std::vector<std::string>{}));
  // An error of kind invalid means that the store refused the selection itself, hence 422. The
  // failures handled further down are not the client's doing and get a 5xx status.
  if (!changed && changed.error().is(core::ErrorKind::invalid)) {
    http::errorReply(response, 422, "terrain selection rejected");
    return;
  }
  if (!changed) {
    // A valid selection that could not be kept on disk: the player's machine, not the request,
    // is at fault, and whoever reads the log needs the reason.
    core::Logger::process().warn("terrain selection not saved", {{"error", changed.error().message()}});
    if (changed.error().is(core::ErrorKind::noSpace)) {
      http::errorReply(response, 507, "terrain selection not saved: disk full");
    } else {
      http::errorReply(response, 500, "terrain selection not saved");
    }
    return;
  }
  serveStatus(response, 202);
}

// The digest is checked before the method, so a malformed one is 404 whatever the method. It is a
// view into the request's path and must not outlive the request.
void CacheAPI::serveObject(http::ResponseWriter& response, http::Request& request, std::string_view digest) const {
  if (!validSHA256(digest)) {
    http::errorReply(response, 404, "not found");
    return;
  }
  if (request.method == "GET") return serveObjectRead(response, digest);
  if (request.method == "PUT") {
    // A declared length over the limit is refused before any of the body is read. A body without a
    // declared length goes straight to putObject.
    if (request.contentLength && *request.contentLength > static_cast<std::uint64_t>(maxObjectBytes)) {
      http::errorReply(response, 413, "cache object too large");
      return;
    }
    if (!store_->putObject(request.context, digest, *request.body)) {
      http::errorReply(response, 422, "cache object rejected");
      return;
    }
    response.writeHeader(204);
    return;
  }
  if (request.method == "DELETE") {
    auto removed = store_->removeObject(digest);
    if (!removed) {
      if (removed.error().is(core::ErrorKind::notFound)) {
        http::errorReply(response, 404, "not found");
      } else {
        http::errorReply(response, 500, "cache remove failed");
      }
      return;
    }
    response.writeHeader(204);
    return;
  }
  gateway::methodNotAllowed(response, "GET, PUT, DELETE, OPTIONS");
}

// Errors can become a status only until writeHeader; after that the announced Content-Length is
// what lets a client notice a body that ended early.
void CacheAPI::serveObjectRead(http::ResponseWriter& response, std::string_view digest) const {
  auto object = store_->readObject(digest);
  if (!object) {
    if (object.error().is(core::ErrorKind::notFound)) {
      http::errorReply(response, 404, "not found");
    } else {
      http::errorReply(response, 500, "cache read failed");
    }
    return;
  }
  response.header().set("Content-Type", "application/octet-stream");
  response.header().set("Content-Length", std::to_string(object->size()));
  response.writeHeader(200);
  // One buffer serves the whole reply, so memory use does not grow with the object. If each read
  // fills it, 300,000 bytes go out as 131,072, 131,072 and 37,856.
  std::string buffer(objectReplyChunkBytes, '\0');
  for (;;) {
    auto count = object->read(buffer.data(), buffer.size());
    if (!count || *count == 0) return;  // the status is out: a short body tells the client
    // A failed write ends the reply, as reading the rest of the object would serve nobody.
    if (!response.write(std::string_view(buffer.data(), *count))) return;
  }
}

}  // namespace tavrin::terrain
