/*
 * Turns the asynchronous exchange into a blocking call: `send` takes a parked connection or a new
 * loop, runs the exchange on that loop in the caller's thread, and parks the pair again if the
 * connection can be reused. The mutex guards only the pool, so transfers on different threads run
 * side by side. `fetch` is `send` with handlers that collect the body.
 */
#include "http/client.h"

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "http/client_exchange_impl.h"
#include "http/idle_pool_impl.h"

namespace tavrin::http {
namespace {

// A kept-alive connection of the blocking client, with the private loop its socket belongs to.
// Each request runs its exchange on such a loop, on the caller's thread.
struct PrivateConnection {
  // Declared before the connection so that it is destroyed after it: a socket must not outlive its
  // loop.
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<detail::ClientConnection> connection;
};

}  // namespace

struct Client::Impl {
  // `this->options` is the member, already initialised because it is declared before `idle`; the
  // parameter of the same name has been moved from.
  explicit Impl(ClientOptions options) : options(std::move(options)), idle(this->options.maxIdleConnections) {}

  // A parked pair leaves the pool, so one caller owns it without the lock. The null connection of
  // a new pair makes the exchange connect.
  PrivateConnection take(const std::string& route) {
    std::lock_guard lock(mu);
    if (auto found = idle.take(route)) return std::move(*found);
    return {std::make_unique<boost::asio::io_context>(1), nullptr};
  }

  void keep(const std::string& route, PrivateConnection connection) {
    std::lock_guard lock(mu);
    idle.put(route, std::move(connection));
  }

  const ClientOptions options;
  std::mutex mu;
  detail::IdlePool<PrivateConnection> idle;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

core::Result<ClientResponse> Client::send(const core::Context& context, const ClientRequest& request,
                                          const ResponseHandlers& handlers) {
  if (auto why = context.err()) return core::fail(why->wrap(detail::describeFailure(request, "request not sent")));
  auto route = detail::routeFor(request, impl_->options);
  if (!route) return core::fail(route.error());
  // Copied because the route is moved into the exchange before the key is needed for parking.
  std::string key = route->key;
  auto parked = impl_->take(key);
  core::Result<ClientResponse> result = core::fail("http: exchange did not finish");
  std::unique_ptr<detail::ClientConnection> reusable;
  auto exchange = std::make_shared<detail::Exchange>(
      *parked.io, impl_->options, std::move(*route), request, handlers, context,
      [&](core::Result<ClientResponse> outcome, std::unique_ptr<detail::ClientConnection> connection) {
        result = std::move(outcome);
        reusable = std::move(connection);
      });
  // An outcome reached within `start` is posted, so the callback runs only inside `run` below.
  exchange->start(std::move(parked.connection));
  exchange.reset();
  // A parked loop stopped when its last run ran out of work; without this, `run` would return at
  // once and the placeholder error would be the result.
  parked.io->restart();
  try {
    parked.io->run();
  } catch (const std::exception& failure) {
    // A reply the parser could not hold ends this transfer; its connection and loop go with it.
    result = core::fail(detail::describeFailure(request, std::string("malformed reply: ") + failure.what()),
                        core::ErrorKind::transport);
    // The callback may have set this before the exception came; left set, the pair would be
    // parked.
    reusable.reset();
  }
  if (reusable) impl_->keep(key, {std::move(parked.io), std::move(reusable)});
  return result;
}

core::Result<BufferedResponse> fetchBuffered(
    const std::function<core::Result<ClientResponse>(const ResponseHandlers&)>& send, std::size_t limit) {
  BufferedResponse buffered;
  ResponseHandlers handlers;
  handlers.onData = [&](std::string_view piece) -> core::Status {
    // Checked before each append, the body never exceeds `limit`, so the subtraction cannot wrap.
    // With a limit of 10 and 8 bytes held, a piece of 2 fits and one of 3 fails.
    if (piece.size() > limit - buffered.body.size()) {
      return core::fail("http: response body too large", core::ErrorKind::tooLarge);
    }
    buffered.body.append(piece);
    return core::ok();
  };
  auto response = send(handlers);
  if (!response) return core::fail(response.error());
  buffered.status = response->status;
  buffered.headers = std::move(response->headers);
  return buffered;
}

core::Result<BufferedResponse> Client::fetch(const core::Context& context, const ClientRequest& request,
                                             std::size_t limit) {
  return fetchBuffered([&](const ResponseHandlers& handlers) { return send(context, request, handlers); }, limit);
}

}  // namespace tavrin::http
