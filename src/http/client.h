// The HTTP client: a total time limit per request, direct or through the platform's proxy
// settings, redirects never followed (a 3xx reply is the result), an idle-connection limit,
// streamed bodies and cancellation from the caller's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/message.h"

namespace tavrin::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // connect, send, wait and read the whole body
  bool useSystemProxy = false;               // false: always connect directly
  std::size_t maxIdleConnections = 0;        // kept-alive connections kept for reuse
  std::size_t receiveBufferBytes = 0;        // body bytes per read; 0: 16 KiB
  // HTTPS: when not empty, the certificate authorities (PEM) trusted instead of the system's.
  std::string trustedCertificatesPem{};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
};

// Callbacks of a streamed request. Either may stop the transfer by returning an error, which
// is then the result of `send`.
struct ResponseHandlers {
  std::function<core::Status(const ClientResponse&)> onHeaders;  // once, before any body byte
  std::function<core::Status(std::string_view)> onData;          // each piece of the body
};

struct BufferedResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Runs `send` with handlers that keep the whole body; more than `limit` bytes is an error of kind
// tooLarge. What `fetch` does, for any way of sending.
core::Result<BufferedResponse> fetchBuffered(
    const std::function<core::Result<ClientResponse>(const ResponseHandlers&)>& send, std::size_t limit);

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from many threads at once. Errors: kind timeout when the time limit passed,
  // cancelled/deadline when `context` ended, transport for connection failures, or the
  // callbacks' own errors.
  core::Result<ClientResponse> send(const core::Context& context, const ClientRequest& request,
                                    const ResponseHandlers& handlers);

  // The whole body; more than `limit` bytes is an error of kind tooLarge.
  core::Result<BufferedResponse> fetch(const core::Context& context, const ClientRequest& request,
                                       std::size_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::http
