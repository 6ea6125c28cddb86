/*
 * Checks the configured listener address and browser Origin, and opens the Bridge's TCP listener.
 * An explicit address is validated before it is opened, while "auto" walks a fixed port range on
 * 127.0.0.1.
 */
#include "gateway/listen_config.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "gateway/origin_policy.h"

namespace tavrin::gateway {

core::Status validateLoopbackListener(std::string_view address) {
  auto split = http::splitHostPort(address);
  if (!split) return core::fail("address " + std::string(address) + ": missing port in address", core::ErrorKind::invalid);
  if (!isIPLiteral(split->host) || !isLoopbackHost(split->host)) {
    return core::fail("listener must use an explicit loopback IP", core::ErrorKind::invalid);
  }
  return core::ok();
}

core::Result<std::string> validateOrigin(std::string_view origin) {
  auto exactOriginError = [] { return core::fail("origin must be an exact HTTP(S) origin", core::ErrorKind::invalid); };
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) return exactOriginError();
  const auto& url = *parsed;
  // Even a lone "/" after the host counts as a path and is refused, because a browser's Origin
  // header carries none.
  if (url.scheme().empty() || !url.has_authority() || url.encoded_host().empty() || url.has_userinfo() ||
      !url.encoded_path().empty() || url.has_query() || url.has_fragment()) {
    return exactOriginError();
  }
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string host(url.encoded_host());
  // The loopback test takes bare literals, so "[::1]" is tested as "::1"; the returned authority
  // keeps its brackets.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  bool allowed = scheme == "https" || (scheme == "http" && isLoopbackHost(host));
  if (!allowed) return core::fail("origin must use HTTPS except for loopback development", core::ErrorKind::invalid);
  return scheme + "://" + std::string(url.encoded_authority());
}

core::Result<http::Listener> listenBridge(std::string_view address) {
  if (address == "auto") {
    core::Error last;
    for (int port = firstAutoPort; port <= lastAutoPort; ++port) {
      auto listener = http::listenTCP("127.0.0.1", std::to_string(port));
      if (listener) return listener;
      // Any failure moves on to the next port, so the final message carries the cause from the
      // last port only.
      last = listener.error();
    }
    return core::fail(last.wrap("no Bridge port available in " + std::to_string(firstAutoPort) + "-" +
                                std::to_string(lastAutoPort)));
  }
  if (auto valid = validateLoopbackListener(address); !valid) return std::unexpected(valid.error());
  auto split = http::splitHostPort(address);
  return http::listenTCP(split->host, split->port);
}

}  // namespace tavrin::gateway
