/*
 * Opens listening TCP sockets on numeric IPv4 or IPv6 addresses, reports where a socket is bound,
 * and sends without blocking. The bound address is asked of the system each time, so nothing is
 * kept here beside the descriptor, which the caller owns and gives to closeSocket. A negative
 * socket stands for none: closing it does nothing, and the address queries give their empty
 * answers.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin::platform {

namespace {

core::Error stepFailed(const char* step, int code) {
  return core::Error(std::string(step) + ": " + std::strerror(code), core::ErrorKind::transport);
}

bool boundAddress(NativeSocket socket, sockaddr_storage& storage) {
  socklen_t length = sizeof storage;
  return socket >= 0 && getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0;
}

}  // namespace

core::Result<NativeSocket> listenTCPSocket(std::string_view ip, std::uint16_t port) {
  std::string hostText(ip);
  // An IPv6 address in text has a colon and an IPv4 one does not, so this picks the family.
  // inet_pton takes only numeric addresses, so a host name such as "localhost" is refused as
  // invalid, as is an IPv6 address in brackets.
  bool v6 = hostText.find(':') != std::string::npos;
  // Large enough and aligned for either family. It starts zeroed, so the IPv6 fields not set
  // below, such as the scope, are zero.
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (inet_pton(AF_INET6, hostText.c_str(), &a.sin6_addr) != 1) {
      return core::fail("invalid IP address", core::ErrorKind::invalid);
    }
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, hostText.c_str(), &a.sin_addr) != 1) {
      return core::fail("invalid IP address", core::ErrorKind::invalid);
    }
    length = sizeof a;
  }

  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(stepFailed("socket", errno));
  // Takes errno before closing, since close may overwrite it and the message would then name the
  // wrong cause.
  auto failWith = [fd](const char* step) {
    int code = errno;
    ::close(fd);
    return std::unexpected(stepFailed(step, code));
  };
  int on = 1;
  // Lets a restarted Bridge bind again while old connections sit in TIME_WAIT; it does not
  // allow two live listeners on one port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener from taking IPv4 connections as well, so listening on "::" leaves the
  // same port free for a separate IPv4 listener.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return failWith("bind");
  if (::listen(fd, SOMAXCONN) != 0) return failWith("listen");
  return NativeSocket{fd};
}

void closeSocket(NativeSocket socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

std::string boundAddressText(NativeSocket socket) {
  sockaddr_storage storage{};
  if (!boundAddress(socket, storage)) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    // The brackets keep the port apart from the colons of the address: "::1" with port 8080
    // becomes "[::1]:8080".
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// After listening on port 0 this gives the port the system chose. Zero means that the address
// could not be read.
int boundPort(NativeSocket socket) {
  sockaddr_storage storage{};
  if (!boundAddress(socket, storage)) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

// No value means that the address could not be read, which a plain false would pass off as IPv4.
std::optional<bool> boundToIPv6(NativeSocket socket) {
  sockaddr_storage storage{};
  if (!boundAddress(socket, storage)) return std::nullopt;
  return storage.ss_family == AF_INET6;
}

// Returns how many bytes the system took, which may be fewer than given, even zero; the caller
// keeps the rest for later. If 6 of 10 bytes fit, the result is 6. No value means that the
// connection failed, and the count of bytes sent before the failure is lost with it.
std::optional<std::size_t> sendWithoutWaiting(NativeSocket socket, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_DONTWAIT makes just this call non-blocking, whatever the socket's own mode. MSG_NOSIGNAL
    // turns a write to a closed connection into an error in place of a SIGPIPE, which by default
    // ends the process.
    auto n = ::send(static_cast<int>(socket), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full send buffer is not a failure: the loop stops and reports what went out so far.
      break;
    } else {
      return std::nullopt;
    }
  }
  return sent;
}

}  // namespace tavrin::platform
