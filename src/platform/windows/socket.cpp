#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <system_error>

namespace tavrin::platform {

namespace {

std::string systemText(int code) {
  std::string text = std::system_category().message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

core::Error stepFailed(const char* step, int code) {
  return core::Error(std::string(step) + ": " + systemText(code), core::ErrorKind::transport);
}

// Windows Sockets must be started once per process before the first socket.
bool startSockets() {
  static bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool boundAddress(NativeSocket socket, sockaddr_storage& storage) {
  int length = sizeof storage;
  return socket != noSocket &&
         getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&storage), &length) == 0;
}

}  // namespace

core::Result<NativeSocket> listenTCPSocket(std::string_view ip, std::uint16_t port) {
  if (!startSockets()) return std::unexpected(stepFailed("socket", WSAGetLastError()));
  std::string hostText(ip);
  bool v6 = hostText.find(':') != std::string::npos;
  sockaddr_storage storage{};
  int length;
  // inet_pton is strict, as on POSIX: no short or hexadecimal IPv4 forms.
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

  // Overlapped for the event loop's completion port; never inherited by child processes.
  SOCKET socket = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::unexpected(stepFailed("socket", WSAGetLastError()));
  auto failWith = [socket](const char* step) {
    int code = WSAGetLastError();
    closesocket(socket);
    return std::unexpected(stepFailed(step, code));
  };
  // Windows' SO_REUSEADDR would let another program take over a live port; exclusive use
  // refuses that, and a restarted Bridge still binds while old connections linger.
  BOOL on = TRUE;
  if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return failWith("setsockopt");
  }
  if (v6) setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  if (bind(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0) return failWith("bind");
  if (listen(socket, SOMAXCONN) != 0) return failWith("listen");
  return static_cast<NativeSocket>(socket);
}

void closeSocket(NativeSocket socket) {
  if (socket != noSocket) closesocket(static_cast<SOCKET>(socket));
}

std::string boundAddressText(NativeSocket socket) {
  sockaddr_storage storage{};
  if (!boundAddress(socket, storage)) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  auto& a = reinterpret_cast<sockaddr_in&>(storage);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

int boundPort(NativeSocket socket) {
  sockaddr_storage storage{};
  if (!boundAddress(socket, storage)) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

std::optional<bool> boundToIPv6(NativeSocket socket) {
  sockaddr_storage storage{};
  if (!boundAddress(socket, storage)) return std::nullopt;
  return storage.ss_family == AF_INET6;
}

// The socket belongs to the event loop's completion port, where a send from another thread
// would race its overlapped writes: every byte goes out from the loop instead.
std::optional<std::size_t> sendWithoutWaiting(NativeSocket, std::string_view) { return 0; }

}  // namespace tavrin::platform
