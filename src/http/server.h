// The HTTP/1.1 server: plain or TLS listeners, one task per request so that handlers may block,
// time limits per phase, a header size limit, keep-alive, chunked bodies, "Expect: 100-continue",
// HEAD without body, graceful shutdown, and a cap on concurrent connections.
#pragma once

#include <chrono>
#include <limits>
#include <memory>

#include "core/error.h"
#include "http/listener.h"
#include "http/message.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::http {

struct ServerLimits {
  std::chrono::milliseconds readHeaderTimeout{2000};  // from the first byte of a request to its header's end
  std::chrono::milliseconds readTimeout{600000};      // from the header's end to the body's end
  std::chrono::milliseconds handshakeTimeout{5000};   // a TLS connection's handshake, from accept
  std::chrono::milliseconds writeTimeout{600000};     // from the header's end to the reply's end
  // Waiting for a request's first byte: on a kept-alive connection, and on a new one, which a
  // browser may open before the player answers its permission prompt.
  std::chrono::milliseconds idleTimeout{15000};
  std::size_t maxHeaderBytes = 16384;                 // request line to blank line; beyond: 431
  std::size_t maxConnections = 2048;                  // beyond: new connections wait in the backlog
  // For listeners open to a LAN, where a few phones are the only expected peers: beyond these,
  // new connections are closed at accept. The address's count spans the server's listeners.
  std::size_t maxConnectionsPerListener = std::numeric_limits<std::size_t>::max();
  std::size_t maxConnectionsPerAddress = std::numeric_limits<std::size_t>::max();
};

class Server {
 public:
  Server(Handler& handler, ServerLimits limits);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving a listener and returns at once; `tls` (may be null) makes it an HTTPS
  // listener. The server keeps its own reference to `tls`. One server may serve several listeners.
  core::Status serve(Listener listener, SSL_CTX* tls = nullptr);

  // Blocks until the server is shut down or closed; then returns an error of kind closed
  // ("http: Server closed"), or another error when serving failed.
  core::Status wait();

  // Stops accepting, closes idle connections, lets active requests finish until `deadline`, then
  // closes what is left. Returns once the listeners are closed; waiting requests end by the deadline.
  void shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes every listener and connection at once. Idempotent.
  void close();

  // Requests in progress and open connections (for tests).
  std::size_t openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
