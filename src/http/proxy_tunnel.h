// A tunnel through an HTTP proxy: CONNECT host:port on a connection already open to the proxy.
// After success the stream carries bytes to and from host:port as if connected to it directly
// (TLS goes on top of it).
#pragma once

#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::http {

// The proxy's reply header (status line to the blank line) may not be longer.
inline constexpr std::size_t kProxyReplyHeaderLimit = 16384;

using TunnelCompletion = std::function<void(core::Status)>;

// Sends "CONNECT host:port HTTP/1.1" with a Host header and reads the proxy's reply header.
// Succeeds only on a 2xx reply. `host` is a name or an IP literal (IPv6 with or without
// brackets). `done` runs exactly once on the stream's executor, never inside this call; `proxy`
// must outlive it.
// Time: the stream's own expiry bounds the exchange; set it (expires_after / expires_at) before
// calling. Errors: kind timeout when that expiry passes, invalid for a host that cannot be a
// CONNECT target, transport for everything else (a refusal such as 403 or 407, a close, a reply
// header over `headerLimit` bytes, a malformed reply).
// No byte is lost: the reply is read up to its blank line, and a proxy that sends anything past
// it in the same read (a body, or data from the far end, which no server sends before the client
// speaks in TLS or HTTP) fails the tunnel instead of having those bytes dropped.
void asyncOpenTunnel(boost::beast::tcp_stream& proxy, std::string_view host, std::uint16_t port,
                     TunnelCompletion done, std::size_t headerLimit = kProxyReplyHeaderLimit);

// "host:port" as CONNECT names it: IPv6 literals in brackets. An error (kind invalid) for a host
// with characters no host name or IP literal has, which would otherwise reach the request line.
core::Result<std::string> connectTarget(std::string_view host, std::uint16_t port);

}  // namespace tavrin::http
