// Where a request goes and what it sends first: the route its URL and the client's options give,
// and the request head, both checked before any connection is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/client.h"

namespace tavrin::http::detail {

// Where a request goes: the origin the URL names and, when one is used, the proxy in front.
struct Route {
  bool tls = false;
  std::string host;           // a name or an address, without brackets
  std::uint16_t port = 0;     // 1..65535, the scheme's default when the URL names none
  std::string hostHeader;     // host[:port] as the URL writes it
  std::string originTarget;   // "/path?query"
  std::string absoluteTarget; // the URL without its fragment, for a proxy
  std::optional<std::string> proxyHost;
  std::uint16_t proxyPort = 0;  // 1..65535 when proxyHost is set
  // Kept-alive connections serve requests with the same key: it holds everything that decided
  // how the connection was made and verified (scheme, origin, proxy, trusted authorities).
  std::string key;
};

// The route of `request`; an error of kind invalid for a URL that is not http(s) with a host
// and a port in 1..65535, or for an unusable proxy setting.
core::Result<Route> routeFor(const ClientRequest& request, const ClientOptions& options);

// The request head ("GET /x HTTP/1.1\r\n…\r\n"): only the caller's header fields go out, and
// Host unless the caller set it. An error of kind invalid when the method or a field name is not
// a token, or a field value holds anything but visible characters, obs-text, spaces and tabs.
core::Result<std::string> requestHead(const ClientRequest& request, const Route& route);

// "GET \"http://…\": <cause>"
std::string describeFailure(const ClientRequest& request, std::string_view cause);

}  // namespace tavrin::http::detail
