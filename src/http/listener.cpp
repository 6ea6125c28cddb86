#include "http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::http {

Listener::Listener(int fd) : fd_(fd) {}

Listener::Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::release() { return std::exchange(fd_, -1); }

namespace {

std::string formatSocketAddress(const sockaddr_storage& storage) {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

std::string Listener::address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return formatSocketAddress(storage);
}

int Listener::port() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

core::Result<Listener> listenTCP(std::string_view ip, std::string_view port) {
  std::string hostText(ip);
  bool v6 = hostText.find(':') != std::string::npos;
  std::string shown = (v6 ? "[" + hostText + "]" : hostText) + ":" + std::string(port);
  auto failWith = [&](const char* step, int code) {
    return core::fail("listen tcp " + shown + ": " + step + ": " + std::strerror(code), core::ErrorKind::transport);
  };

  char* end = nullptr;
  std::string portText(port);
  unsigned long portNumber = std::strtoul(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || portNumber > 65535) {
    return core::fail("listen tcp " + shown + ": invalid port", core::ErrorKind::invalid);
  }

  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(portNumber));
    if (inet_pton(AF_INET6, hostText.c_str(), &a.sin6_addr) != 1) {
      return core::fail("listen tcp " + shown + ": invalid IP address", core::ErrorKind::invalid);
    }
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(portNumber));
    if (inet_pton(AF_INET, hostText.c_str(), &a.sin_addr) != 1) {
      return core::fail("listen tcp " + shown + ": invalid IP address", core::ErrorKind::invalid);
    }
    length = sizeof a;
  }

  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith("socket", errno);
  Listener listener(fd);
  int on = 1;
  // Lets a restarted Bridge bind again while old connections sit in TIME_WAIT; it does not
  // allow two live listeners on one port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return failWith("bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return failWith("listen", errno);
  return listener;
}

}  // namespace tavrin::http
