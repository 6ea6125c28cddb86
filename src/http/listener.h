// A bound, listening TCP socket, made before the server that will serve it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::http {

class Listener {
 public:
  Listener() = default;
  explicit Listener(std::intptr_t socket);  // a platform::NativeSocket
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool valid() const;
  // The bound address as text: "127.0.0.1:8878", "[::1]:9000".
  std::string address() const;
  int port() const;
  // Hands the socket to its new owner (the server).
  std::intptr_t release();
  void close();

 private:
  std::intptr_t socket_ = -1;
};

// Listens on an IP literal and port ("0" lets the system choose). Errors carry the system's text,
// e.g. "listen tcp 127.0.0.1:8878: bind: address already in use".
core::Result<Listener> listenTCP(std::string_view ip, std::string_view port);

}  // namespace tavrin::http
