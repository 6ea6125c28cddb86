// Test tools for the HTTP server and client: a raw socket client, a server on 127.0.0.1:0, a
// throwaway TLS context and a one-shot scripted server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "support/eventually.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin::http::testing {

using namespace std::chrono_literals;

// A blocking TCP client that writes raw bytes and reads with time limits.
class RawClient {
 public:
  explicit RawClient(int port);  // connects to 127.0.0.1:port; check connected()
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until `marker` appears in what was read (kept in received()), the peer closes or
  // `limit` passes. True when the marker was seen.
  bool readUntil(std::string_view marker, std::chrono::milliseconds limit = 3000ms);
  // Reads one complete reply (head, and a body framed by Content-Length or chunked) and
  // returns it; the bytes after it stay for the next call. Empty when none came in time.
  std::string readReply(std::chrono::milliseconds limit = 3000ms, bool headOnly = false);
  // Reads until the peer closes; true when it did within `limit`.
  bool waitClosed(std::chrono::milliseconds limit = 3000ms);
  void close();
  const std::string& received() const { return received_; }

 private:
  bool readMore(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  bool peerClosed_ = false;
  std::string received_;
};

// The status code of a reply text ("HTTP/1.1 200 OK..." → 200), 0 when none.
int statusOf(std::string_view reply);
// A header's value in a reply text, "" when absent (names compare without case).
std::string headerOf(std::string_view reply, std::string_view name);
// The body of a reply text (after the blank line), chunks decoded when chunked.
std::string bodyOf(std::string_view reply);

// A server with one handler function on 127.0.0.1:0.
class TestServer {
 public:
  explicit TestServer(HandlerFunc handler, ServerLimits limits = {}, SSL_CTX* tls = nullptr);
  // Serves `handler`, which must outlive the server.
  explicit TestServer(Handler& handler, ServerLimits limits = {}, SSL_CTX* tls = nullptr);
  ~TestServer();

  Server& server() { return *server_; }
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  void start(Handler& handler, ServerLimits limits, SSL_CTX* tls);

  FunctionHandler handler_{nullptr};
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// Limits with short time limits so that tests run fast.
ServerLimits fastLimits();

// A self-signed certificate for 127.0.0.1 in a TLS server context (TLS 1.2 and up); free with
// SSL_CTX_free.
SSL_CTX* makeTestTlsContext();

// Accepts one connection on 127.0.0.1:0, reads the request head and answers with `reply`; then
// closes its side, or with `stayOpen` sends nothing more until the client closes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply, bool stayOpen = false);
  ~ScriptedServer();
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Accepts one connection on 127.0.0.1:0, reads the request head, sends `head` and then `filler`
// again and again until the client goes away: a reply that never ends.
class FloodServer {
 public:
  FloodServer(std::string head, std::string filler);
  ~FloodServer();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

inline ClientRequest requestFor(std::string url, std::string method = "GET") {
  ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// Polls `condition` every few milliseconds until it holds or `limit` passes.
using tavrin::testing::eventually;

}  // namespace tavrin::http::testing
