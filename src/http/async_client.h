// An HTTP client whose transfers run on an event loop, driven by socket readiness, so that
// waiting for an upstream reply holds no thread. Same options and results as `Client`.
#pragma once

#include <functional>

#include "http/client.h"
#include "http/event_loop.h"

namespace tavrin::http {

class AsyncClient {
 public:
  using Completion = std::function<void(core::Result<ClientResponse>)>;

  explicit AsyncClient(ClientOptions options);

  // Starts `request` on `loop`; call it on the loop's thread. The handlers and then `done` run on
  // that thread; `done` runs exactly once and never inside this call. `context` ending stops the
  // transfer at once. The loop's idle connections are shared by every client on it; the largest
  // idle-connection limit among them applies. When the loop stops, unfinished transfers end
  // with an error of kind closed.
  void start(EventLoop& loop, const core::Context& context, ClientRequest request, ResponseHandlers handlers,
             Completion done) const;

 private:
  ClientOptions options_;
};

// Ends every transfer on `loop` with an error of kind closed and closes its idle connections;
// later transfers fail at once. Run on the loop's thread before the loop itself ends.
void stopTransfers(EventLoop& loop);

}  // namespace tavrin::http
