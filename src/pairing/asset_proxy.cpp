/*
 * Answers a request for a mobile app file by fetching that file from the configured site. The path
 * gives an edition, the pairing manager says whether that edition may be served now, and the path
 * is then turned into an upstream URL. Room for the largest allowed size is reserved before the
 * fetch, and the status and headers go out only once the whole body is in memory. The path helpers
 * work on text alone and refuse a path that cleaning would change instead of repairing it. A step
 * that fails ends the request with 401, 404 or 502.
 */
#include "pairing/asset_proxy.h"

#include <tavrin/build_config.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <expected>
#include <vector>

#include "gateway/origin_policy.h"
#include "http/client.h"
#include "platform/page_buffer.h"

namespace tavrin::pairing {

namespace {

constexpr std::string_view kEditions[] = {kStandardEdition, kEnhancedEdition};
// Compared with a type that `mediaType` has lowered and cut at ";", so an entry must be lower-case
// and without parameters.
constexpr std::string_view kAllowedMediaTypes[] = {
    "text/html",        "text/css",         "text/plain",
    "text/javascript",  "application/javascript",
    "application/json", "application/wasm", "application/octet-stream",
    "image/png",        "image/svg+xml",
};
// A script that runs as a worker takes its policy from its own reply, not from the page, so script
// files carry one too.
constexpr std::string_view kScriptPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; base-uri 'none'; object-src 'none'";

// Changes A to Z only and ignores the locale, so other bytes, UTF-8 included, pass unchanged.
std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Lexical clean-up of a slash-separated path: no "." elements, ".." resolved, no doubled or
// trailing slashes. A rooted path stays rooted and never climbs above "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    // Example: "/mobile/a/../../x" collects mobile and a, the two ".." drop both, and the result
    // is "/x". One more ".." would find the list empty and be ignored, because the path is rooted.
    if (element == "..") {
      // An unrooted path keeps a leading ".." that has nothing to cancel. A later ".." must not
      // cancel that one, so "../../a" stays as it is.
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  // Empty only for an unrooted path whose elements all cancelled out, such as "a/..".
  return cleaned.empty() ? "." : cleaned;
}

std::string editionRoot(std::string_view edition) { return "/mobile/" + std::string(edition); }

// Everything but unreserved characters and "/" is percent-encoded, so no decoded byte of the
// phone's path can turn into a query, fragment or authority upstream.
std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : path) {
    // Taken as unsigned because a negative char would index outside `hex`; the byte 0xE9 becomes
    // "%E9".
    auto byte = static_cast<unsigned char>(c);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      escaped += c;
    } else {
      // A "%" is encoded as well: the text "%2e" goes out as "%252e", and one decoding upstream
      // gives back the same text.
      escaped += '%';
      escaped += hex[byte >> 4];
      escaped += hex[byte & 0x0f];
    }
  }
  return escaped;
}

// Scheme and authority ("https://tavrin.app") of the base, when it follows the base's rules for
// an asset of `edition`.
std::optional<std::string> upstreamSite(std::string_view baseURL, std::string_view edition) {
  auto parsed = boost::urls::parse_absolute_uri(baseURL);
  if (!parsed) return std::nullopt;
  const auto& base = *parsed;
  std::string scheme = lowerASCII(base.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // A host is required, and a base carrying a user name or password is refused, so neither can end
  // up in the upstream URL.
  if (!base.has_authority() || base.host().empty() || base.has_userinfo()) return std::nullopt;
  std::string basePath = cleanPath(base.path());
  // The base's path is only checked, not joined on, since an asset path already starts with
  // "/mobile/". A base without a path cleans to "." and is refused.
  if (basePath != "/mobile" && basePath != editionRoot(edition)) return std::nullopt;
  return scheme + "://" + std::string(base.encoded_host_and_port());
}

// From the last "." of the last element on, lower-cased; "" when there is none.
std::string pathExtension(std::string_view path) {
  // Only the last element counts: "/a.b/APP.JS" gives ".js", while "/a.b/app" and "/a.b/" give "".
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lowerASCII(last.substr(dot));
}

// "Text/HTML; charset=utf-8" gives "text/html". Without a ";" `find` returns npos and `substr`
// takes the whole text.
std::string mediaType(std::string_view contentType) {
  return lowerASCII(trimSpace(contentType.substr(0, contentType.find(';'))));
}

std::string htmlPolicy() {
  return std::string(
             "default-src 'none'; base-uri 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
             "'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self' ") +
         build::webOrigin + " " + build::terrainOrigin +
         "; worker-src 'self' blob:; frame-ancestors 'none'; form-action 'none'";
}

struct UpstreamAsset {
  std::string contentType;
  // Mapped for this request alone: once it is done the pages go back to the system, instead of
  // staying resident in whichever allocator arena the request's thread used.
  platform::PageBuffer body;
};

enum class AssetFailure { unavailable, rejected };

std::string_view failureText(AssetFailure failure) {
  return failure == AssetFailure::unavailable ? "mobile app unavailable" : "mobile app rejected";
}

// The declared length of a reply, when it is a plain decimal number.
std::optional<std::size_t> declaredLength(const http::ClientResponse& reply) {
  std::string text = reply.headers.get("Content-Length");
  // Nineteen digits stay below 2^64, so `stoull` cannot throw here. Text with a sign, a space or a
  // comma counts as no declared length.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(text));
}

// One direct GET with its own client, so no connection is shared between asset requests.
// Status, type and size are settled here, before the phone sees a byte. The body never outgrows
// `room`, which holds the file's limit until the reply declares a smaller length.
std::expected<UpstreamAsset, AssetFailure> fetchUpstream(const core::Context& context, const std::string& url,
                                                         bool wantsPage, std::chrono::milliseconds timeout,
                                                         AssetMemoryBudget::Reservation& room) {
  http::Client client(http::ClientOptions{.timeout = timeout,
                                          .useSystemProxy = false,
                                          .maxIdleConnections = 0,
                                          .receiveBufferBytes = 0,
                                          .trustedCertificatesPem = {}});
  http::ClientRequest request;
  request.url = url;
  if (wantsPage) request.headers.set("Accept", "text/html");

  UpstreamAsset asset;
  // Failures before a 200 reply arrived mean the site is unavailable; later ones reject the file.
  AssetFailure failure = AssetFailure::unavailable;
  http::ResponseHandlers handlers;
  handlers.onHeaders = [&](const http::ClientResponse& reply) -> core::Status {
    if (reply.status != 200) return core::fail("unexpected upstream status");
    failure = AssetFailure::rejected;
    asset.contentType = reply.headers.get("Content-Type");
    if (!pairingAssetTypeAllowed(asset.contentType)) return core::fail("media type not allowed");
    // A length above the reserved room ends the fetch before any body is stored, and a smaller one
    // frees the rest for waiting requests. Example: 200,000 declared against 8,388,608 reserved
    // gives back 8,188,608 bytes. With no length the full reservation stays.
    if (auto length = declaredLength(reply)) {
      if (*length > room.size()) return core::fail("asset too large", core::ErrorKind::tooLarge);
      room.shrinkTo(*length);
    }
    // Sized after the shrink, so the buffer asked for matches what the budget still counts for
    // this request.
    auto buffer = platform::PageBuffer::allocate(room.size());
    if (!buffer) return core::fail(buffer.error());
    asset.body = std::move(*buffer);
    return core::ok();
  };
  handlers.onData = [&](std::string_view piece) -> core::Status {
    if (!asset.body.append(piece)) return core::fail("asset too large", core::ErrorKind::tooLarge);
    return core::ok();
  };
  auto reply = client.send(context, request, handlers);
  // `failure` was set by `onHeaders` through its reference, so it tells how far the reply got
  // before the error.
  if (!reply) return std::unexpected(failure);
  if (reply->status != 200) return std::unexpected(AssetFailure::unavailable);
  return asset;
}

}  // namespace

std::string defaultMobileAppBaseURL() { return std::string(build::webOrigin) + "/mobile/"; }

// Matches whole path elements: the added "/" keeps a longer name that merely begins with an
// edition's name from passing as that edition.
std::optional<std::string> pairingAssetEdition(std::string_view path) {
  std::string cleaned = cleanPath(path);
  for (auto edition : kEditions) {
    std::string root = editionRoot(edition);
    if (cleaned == root || cleaned.starts_with(root + "/")) return std::string(edition);
  }
  return std::nullopt;
}

std::optional<std::string> pairingAssetUpstream(std::string_view path, std::string_view baseURL) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string cleaned = cleanPath(path);
  std::string_view withoutSlash = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  // The path must already be clean, give or take one trailing slash. One holding "/a/../b" or "//"
  // differs from its cleaned form and is refused.
  if (cleaned != path && cleaned != withoutSlash) return std::nullopt;
  auto edition = pairingAssetEdition(cleaned);
  if (!edition) return std::nullopt;
  auto site = upstreamSite(baseURL, *edition);
  if (!site) return std::nullopt;
  // Cleaning took the trailing slash away. Only the edition root gets it back; deeper down, a path
  // ending in "icons/" is fetched as "icons".
  std::string upstreamPath = cleaned == editionRoot(*edition) ? cleaned + "/" : cleaned;
  return *site + escapePath(upstreamPath);
}

// A path ending in "/" has an empty last element, so it counts as a page and gets the smaller
// limit.
std::size_t pairingAssetLimit(std::string_view path) {
  std::string extension = pathExtension(path);
  return extension.empty() || extension == ".html" ? kPairingPageAssetLimit : kPairingFileAssetLimit;
}

bool pairingAssetTypeAllowed(std::string_view contentType) {
  std::string media = mediaType(contentType);
  // A reply without a type passes. `serveMobileAppAsset` then copies no type to the phone and
  // names one itself only for ".wasm".
  if (media.empty()) return true;
  for (auto allowed : kAllowedMediaTypes) {
    if (media == allowed) return true;
  }
  return false;
}

MobileAppAssetProxy::MobileAppAssetProxy(const MobilePairingManager& manager, std::string baseURL, gateway::Clock clock,
                                         AssetProxyLimits limits)
    : manager_(manager),
      baseURL_(std::move(baseURL)),
      clock_(std::move(clock)),
      requestTime_(limits.requestTime),
      memory_(std::move(limits.memory)) {
  // Requests call the clock and dereference the budget without a test, so neither may stay empty
  // after construction.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!memory_) memory_ = std::make_shared<AssetMemoryBudget>();
}

// Tells only whether the request has the form of an asset request. Whether a session allows it is
// decided in `serveMobileAppAsset`.
bool MobileAppAssetProxy::isPublicPairingAsset(const http::Request& request) const {
  return (request.method == "GET" || request.method == "HEAD") && request.rawQuery.empty() &&
         pairingAssetUpstream(request.path, baseURL_).has_value();
}

void MobileAppAssetProxy::serveMobileAppAsset(http::ResponseWriter& response, http::Request& request) const {
  gateway::setSecurityHeaders(response);
  auto edition = pairingAssetEdition(request.path);
  // Asked before the path is fully checked, so while no session allows the edition, well-formed
  // and malformed paths get the same 401.
  if (!edition || !manager_.allowsEdition(*edition, clock_())) {
    http::errorReply(response, 401, "mobile pairing unavailable");
    return;
  }
  auto upstream = pairingAssetUpstream(request.path, baseURL_);
  if (!upstream) {
    http::errorReply(response, 404, "not found");
    return;
  }
  std::string_view pathWithoutSlash = request.path;
  if (pathWithoutSlash.ends_with('/')) pathWithoutSlash.remove_suffix(1);
  // True for the edition root with or without its slash. It decides only whether the fetch sends
  // an Accept header.
  const bool wantsPage = pathWithoutSlash.ends_with(editionRoot(*edition));

  // The request's whole time limit covers waiting for room as well as the fetch.
  core::CancelSource timeLimit(request.context, core::SteadyClock::now() + requestTime_);
  auto room = memory_->reserve(pairingAssetLimit(request.path), timeLimit.context());
  // Besides a time limit that ran out, this is where a budget smaller than the file's limit shows:
  // a ".js" path needs 8,388,608 bytes to fit the whole budget, whatever the file's real size.
  if (!room) {
    http::errorReply(response, 502, "mobile app unavailable");
    return;
  }
  // Declared after `room`, so the body is freed before its room is given back.
  auto asset = fetchUpstream(timeLimit.context(), *upstream, wantsPage, requestTime_, *room);
  if (!asset) {
    http::errorReply(response, 502, failureText(asset.error()));
    return;
  }

  auto& headers = response.header();
  const std::string extension = pathExtension(request.path);
  const std::string media = mediaType(asset->contentType);
  // Set whatever the upstream said, since browsers compile WebAssembly from a stream only under
  // this type.
  if (extension == ".wasm") {
    headers.set("Content-Type", "application/wasm");
  } else if (!asset->contentType.empty()) {
    headers.set("Content-Type", asset->contentType);
  }
  if (extension == ".js" || media == "text/javascript" || media == "application/javascript") {
    headers.set("Content-Security-Policy", kScriptPolicy);
  }
  headers.set("Cache-Control", "no-store");
  // Comes after the script policy, which sets the same header, so a reply typed as HTML ends with
  // the page policy even when its path ends in ".js".
  if (lowerASCII(asset->contentType).find("text/html") != std::string::npos) {
    headers.set("Content-Security-Policy", htmlPolicy());
  }
  response.writeHeader(200);
  // A HEAD request has gone through the same full fetch, so its status and headers rest on the
  // same checks as those of a GET.
  if (request.method != "HEAD") response.write(asset->body.view());
}

// The slots hold a plain `this`, so the proxy must stay at its address and outlive them and their
// copies.
void MobileAppAssetProxy::plugInto(gateway::RelaySlots& slots) const {
  slots.isPublicPairingAsset = [this](const http::Request& request) { return isPublicPairingAsset(request); };
  slots.mobileAppAsset = [this](http::ResponseWriter& response, http::Request& request) {
    serveMobileAppAsset(response, request);
  };
}

}  // namespace tavrin::pairing
