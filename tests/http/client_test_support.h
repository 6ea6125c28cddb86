// The two HTTP clients behind one interface, so that both meet the same tests.
#pragma once

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "http/async_client.h"
#include "http/client.h"

namespace tavrin::http::testing {

// The event-loop client behind the blocking client's interface.
class LoopClient {
 public:
  explicit LoopClient(ClientOptions options)
      : ownThread_(std::make_unique<EventLoopThread>()), thread_(*ownThread_), client_(std::move(options)) {}
  // On `thread`'s loop, whose idle connections every client on it shares.
  LoopClient(ClientOptions options, EventLoopThread& thread) : thread_(thread), client_(std::move(options)) {}

  core::Result<ClientResponse> send(const core::Context& context, const ClientRequest& request,
                                    const ResponseHandlers& handlers) {
    std::promise<core::Result<ClientResponse>> result;
    thread_.loop().post([&] {
      client_.start(thread_.loop(), context, request, handlers,
                    [&](core::Result<ClientResponse> response) { result.set_value(std::move(response)); });
    });
    return result.get_future().get();
  }

  core::Result<BufferedResponse> fetch(const core::Context& context, const ClientRequest& request, std::size_t limit) {
    return fetchBuffered([&](const ResponseHandlers& handlers) { return send(context, request, handlers); }, limit);
  }

 private:
  std::unique_ptr<EventLoopThread> ownThread_;
  EventLoopThread& thread_;
  AsyncClient client_;
};

inline ClientOptions withTimeout(std::chrono::milliseconds timeout) {
  ClientOptions options;
  options.timeout = timeout;
  return options;
}

using ClientTypes = ::testing::Types<Client, LoopClient>;

}  // namespace tavrin::http::testing
