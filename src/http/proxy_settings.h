// Which proxy, if any, a request to a host goes through, from the user's default settings in
// their usual environment-variable forms:
//   https_proxy / HTTPS_PROXY  for https URLs, http_proxy / HTTP_PROXY for http URLs;
//   the lower-case name wins when both are set and not empty; an empty value counts as unset.
//   no_proxy / NO_PROXY        comma- or space-separated hosts that connect directly; an entry
//                              covers its subdomains, and "*.example.com" reads as ".example.com".
// A proxy is "http://host[:port]" (port 80 when absent; "host:port" without a scheme is taken as
// http). A proxy that cannot be used safely as written (https://, user name or password, other
// schemes, no host, a port outside 1..65535) is not skipped: requests that would use it fail, so that a
// request never goes out directly behind the user's back. No error text repeats the value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::http {

struct ProxyEndpoint {
  std::string host;  // a name or an IP literal, IPv6 without brackets
  std::uint16_t port = 80;
  bool operator==(const ProxyEndpoint&) const = default;
};

// One no_proxy entry, normalised: lower case, without a leading "*." or "." or trailing ".", without
// brackets and port (a port on an entry is ignored: the entry covers every port).
struct NoProxyEntry {
  enum class Kind { everything, domain, address, network };
  Kind kind = Kind::domain;
  std::string text;          // domain: the name; address/network: the IP text
  unsigned prefixBits = 0;   // network only
};

struct ProxySettings {
  // nullopt: none configured. An error: configured but unusable (see above).
  std::optional<core::Result<ProxyEndpoint>> http;
  std::optional<core::Result<ProxyEndpoint>> https;
  std::vector<NoProxyEntry> noProxy;
};

// Looks up one variable; nullopt when unset.
using ProxyVariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings from the user's defaults (on Linux the environment), read once per call.
ProxySettings proxySettingsFromEnvironment();
// The same from any source of variables.
ProxySettings proxySettingsFrom(const ProxyVariableLookup& lookup);

// Parses one proxy value ("http://host:port"); `variable` names it in error texts.
core::Result<ProxyEndpoint> parseProxyURL(std::string_view value, std::string_view variable);
std::vector<NoProxyEntry> parseNoProxy(std::string_view value);

// True when `host` never goes through a proxy: loopback (127.0.0.0/8 and ::1 however written,
// "localhost" and names under ".localhost"), and no_proxy. `host` is a URL's host: a name, an
// IPv4 literal (the numeric forms "127.1" and "2130706433" too) or an IPv6 literal with or
// without brackets.
bool bypassesProxy(const std::vector<NoProxyEntry>& noProxy, std::string_view host);

// The proxy for a request with `scheme` ("http" or "https", any case) to `host`: nullopt to
// connect directly, an error (kind invalid) when the configured proxy is unusable.
core::Result<std::optional<ProxyEndpoint>> proxyFor(const ProxySettings& settings, std::string_view scheme,
                                                    std::string_view host);

}  // namespace tavrin::http
