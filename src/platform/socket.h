// The few socket calls made outside the event loop: a listening socket made before the server
// that serves it, its bound address, and a send that never waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

using NativeSocket = std::intptr_t;  // a file descriptor, or a Windows SOCKET
inline constexpr NativeSocket noSocket = -1;

// A TCP socket bound to the IP literal and port, listening. Errors: "invalid IP address" (kind
// invalid), or the failed step and the system's text, e.g. "bind: address already in use" (kind
// transport). Another live listener can never share the port; a restarted one may bind again
// while old connections linger.
core::Result<NativeSocket> listenTCPSocket(std::string_view ip, std::uint16_t port);
void closeSocket(NativeSocket socket);

// The bound address as text ("127.0.0.1:8878", "[::1]:9000") and its port; "" and 0 when unknown.
std::string boundAddressText(NativeSocket socket);
int boundPort(NativeSocket socket);
// Whether the socket is bound to an IPv6 address; nothing when it is no socket.
std::optional<bool> boundToIPv6(NativeSocket socket);

// Sends what the socket takes at once, without waiting and without a broken-pipe signal. The
// number of bytes sent (possibly 0), or nothing when the connection failed.
std::optional<std::size_t> sendWithoutWaiting(NativeSocket socket, std::string_view bytes);

}  // namespace tavrin::platform
