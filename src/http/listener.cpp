/*
 * Owns a listening socket handle and closes it at most once. Moving, releasing and closing each
 * leave platform::noSocket behind, so one handle never has two owners. listenTCP checks the port
 * text, has the platform layer open the socket and wraps the result.
 */
#include "http/listener.h"

#include <cstdlib>
#include <utility>

#include "platform/socket.h"

namespace tavrin::http {

Listener::Listener(std::intptr_t socket) : socket_(socket) {}

Listener::Listener(Listener&& other) noexcept : socket_(std::exchange(other.socket_, platform::noSocket)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed first; overwriting its handle would leave it open without
    // an owner.
    close();
    socket_ = std::exchange(other.socket_, platform::noSocket);
  }
  return *this;
}

Listener::~Listener() { close(); }

bool Listener::valid() const { return socket_ != platform::noSocket; }

void Listener::close() { platform::closeSocket(std::exchange(socket_, platform::noSocket)); }

std::intptr_t Listener::release() { return std::exchange(socket_, platform::noSocket); }

std::string Listener::address() const { return platform::boundAddressText(socket_); }

int Listener::port() const { return platform::boundPort(socket_); }

core::Result<Listener> listenTCP(std::string_view ip, std::string_view port) {
  std::string hostText(ip);
  bool v6 = hostText.find(':') != std::string::npos;
  // For error texts only: "::1" and "9000" show as "[::1]:9000".
  std::string shown = (v6 ? "[" + hostText + "]" : hostText) + ":" + std::string(port);

  char* end = nullptr;
  std::string portText(port);
  unsigned long portNumber = std::strtoul(portText.c_str(), &end, 10);
  // Text after the digits, as in "80x", fails here, and the range check keeps the 16-bit cast
  // exact.
  if (portText.empty() || *end != '\0' || portNumber > 65535) {
    return core::fail("listen tcp " + shown + ": invalid port", core::ErrorKind::invalid);
  }
  auto socket = platform::listenTCPSocket(hostText, static_cast<std::uint16_t>(portNumber));
  if (!socket) return std::unexpected(socket.error().wrap("listen tcp " + shown));
  return Listener(*socket);
}

}  // namespace tavrin::http
