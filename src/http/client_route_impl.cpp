/*
 * Turns a request's URL and the client options into a route, and a request with its route into the
 * text of an HTTP/1.1 head. The route is built in steps: scheme, host and port first, then the
 * request targets, then the proxy, and last the key, which is made from the fields before it.
 * Failures come back as results whose text starts with the request's method and URL.
 */
#include "http/client_route_impl.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "http/proxy_settings.h"

namespace tavrin::http::detail {
namespace {

// What a TLS connection was verified against, short enough for a pool key: "system", or the
// SHA-256 of the trusted authorities in hexadecimal. nullopt when OpenSSL cannot digest.
std::optional<std::string> trustFingerprint(const std::string& trustedPem) {
  // The fixed word cannot equal a digest's text, which starts with "sha256:".
  if (trustedPem.empty()) return "system";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(trustedPem.data(), trustedPem.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0xA7 becomes "a7".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

std::optional<std::string> routeKey(const Route& route, const ClientOptions& options) {
  std::string key = (route.tls ? "https://" : "http://") + route.host + ":" + std::to_string(route.port);
  if (route.proxyHost) key += " via " + *route.proxyHost + ":" + std::to_string(route.proxyPort);
  if (!route.tls) return key;
  auto trust = trustFingerprint(options.trustedCertificatesPem);
  if (!trust) return std::nullopt;
  return key + " trusting " + *trust;
}

}  // namespace

core::Result<Route> routeFor(const ClientRequest& request, const ClientOptions& options) {
  auto invalid = [&](std::string_view why) { return core::fail(describeFailure(request, why), core::ErrorKind::invalid); };
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) return invalid("invalid URL");
  const auto& url = *parsed;
  Route route;
  if (url.scheme_id() == boost::urls::scheme::https) {
    route.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    return invalid("only http and https URLs");
  }
  // The address is written in one normal form without brackets, so different spellings of it share
  // a key; hostHeader below keeps the URL's own form.
  if (url.host_type() == boost::urls::host_type::ipv6) {
    route.host = url.host_ipv6_address().to_string();
  } else {
    route.host = url.host_address();
  }
  if (route.host.empty()) return invalid("URL without host");
  if (url.has_port() && !url.port().empty()) {
    auto port = parsePort(url.port());
    if (!port) return invalid("port not in 1..65535");
    route.port = *port;
  } else {
    route.port = route.tls ? 443 : 80;
  }
  route.hostHeader = url.encoded_host_and_port();
  std::string path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  route.originTarget = url.has_query() ? path + "?" + std::string(url.encoded_query()) : path;
  route.absoluteTarget = std::string(url.scheme()) + "://" + route.hostHeader + route.originTarget;
  if (options.useSystemProxy) {
    auto proxy = proxyFor(proxySettingsFromEnvironment(), url.scheme(), route.host);
    if (!proxy) return core::fail(proxy.error().wrap(describeFailure(request, "proxy")));
    if (*proxy) {
      route.proxyHost = (*proxy)->host;
      route.proxyPort = (*proxy)->port;
    }
  }
  // Must follow the proxy step, or proxied and direct connections would get the same key.
  auto key = routeKey(route, options);
  if (!key) return core::fail(describeFailure(request, "cannot digest the trusted certificates"));
  route.key = std::move(*key);
  return route;
}

core::Result<std::string> requestHead(const ClientRequest& request, const Route& route) {
  if (!isToken(request.method)) return core::fail(describeFailure(request, "invalid method"), core::ErrorKind::invalid);
  // Only a plain request through a proxy names the full URL; an https one travels inside the
  // tunnel and uses the origin form.
  bool viaPlainProxy = route.proxyHost && !route.tls;
  std::string_view target = viaPlainProxy ? route.absoluteTarget : route.originTarget;
  std::string head;
  head.reserve(256 + target.size());
  head.append(request.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // A Host given by the caller is written by the loop below, so adding ours too would send it
  // twice.
  if (!request.headers.has("Host")) head.append("Host: ").append(route.hostHeader).append("\r\n");
  for (auto [name, value] : request.headers) {
    if (!isToken(name) || !isFieldValue(value)) {
      return core::fail(describeFailure(request, "invalid header field"), core::ErrorKind::invalid);
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head += "\r\n";
  return head;
}

std::string describeFailure(const ClientRequest& request, std::string_view cause) {
  return request.method + " \"" + request.url + "\": " + std::string(cause);
}

}  // namespace tavrin::http::detail
