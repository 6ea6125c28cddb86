// One request and its reply over a connection of its own or a kept-alive one: connect (through
// a proxy when the route has one), TLS, send the head, read the reply's head and stream its body
// to the caller. Runs on one io_context's thread; the blocking and the event-loop clients both
// drive it, so the HTTP exchange is written once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/client_connect_race_impl.h"
#include "http/client_lookup_impl.h"
#include "http/client_route_impl.h"
#include "http/connection_stream_impl.h"
#include "http/head_parser_impl.h"

namespace tavrin::http::detail {

// An open connection and the bytes read past the last reply.
struct ClientConnection {
  explicit ClientConnection(std::unique_ptr<ConnectionStream> stream) : stream(std::move(stream)) {}
  // Bytes past the last reply that some layer already took from the socket: our buffer or
  // OpenSSL's records. They would be taken as the next reply.
  bool holdsUnreadBytes();
  // False when the peer closed it, or sent something unasked, at any layer, while it waited.
  bool stillOpen();

  std::unique_ptr<ConnectionStream> stream;
  boost::beast::flat_buffer buffer;
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // The result, and the connection when it may carry another request.
  using Finished = std::function<void(core::Result<ClientResponse>, std::unique_ptr<ClientConnection>)>;

  Exchange(boost::asio::io_context& io, const ClientOptions& options, Route route, ClientRequest request,
           ResponseHandlers handlers, core::Context context, Finished finished);
  ~Exchange();

  // Starts on `idle` when given, else on a new connection. `finished` never runs inside this call.
  void start(std::unique_ptr<ClientConnection> idle);
  // While it waits for a new connection (a lookup, or a connect not yet confirmed), the exchange
  // takes a kept-alive one that another exchange returns meanwhile: true when it took `idle`.
  // Its own connection goes on and, once it stands, is handed to `spare` when it is plain; a TLS
  // one has had no handshake and is closed, as is any still connecting when the exchange ends.
  bool adopt(std::unique_ptr<ClientConnection>& idle);
  void onSpareConnection(std::function<void(std::unique_ptr<ClientConnection>)> spare) { spare_ = std::move(spare); }
  // Whether connections to this route come back for reuse, so that one may come while a new one
  // is made. When none do (a server that closes after every reply), a plain request to an address
  // is written at once instead of waiting for its connect to be confirmed.
  void expectReturns(bool expected) { expectReturns_ = expected; }
  const std::string& routeKey() const { return route_.key; }
  // Ends the exchange with `why` at once, unless it has finished.
  void stop(core::Error why);

 private:
  struct LoopLink;

  void watchContext();
  void connect();
  void connectTo(const boost::asio::ip::tcp::endpoint& endpoint);
  void lookUp(const std::string& host, std::uint16_t port);
  void onLookup(core::Result<Addresses> found);
  void onRaceEnded(boost::system::error_code error, boost::asio::ip::tcp::socket socket);
  void giveSpare(boost::system::error_code error, boost::asio::ip::tcp::socket socket);
  void onConnected();
  void openTunnel();
  void handshake();
  void sendRequest();
  void readHead();
  void onHead();
  void readBody();
  void onBody(boost::system::error_code error);
  // A kept-alive connection the server closed meanwhile fails before any reply byte: the
  // request goes again once, on a new connection.
  bool retryOnNewConnection();
  void failTransport(std::string_view step, boost::system::error_code error);
  void finish(core::Result<ClientResponse> result, bool keepConnection);

  boost::asio::io_context& io_;
  ClientOptions options_;
  Route route_;
  ClientRequest request_;
  ResponseHandlers handlers_;
  core::Context context_;
  Finished finished_;

  boost::asio::steady_timer timer_;
  std::shared_ptr<ConnectRace> race_;
  LookupHandle lookups_[2];  // IPv6 and IPv4, each on its own
  int lookupsRunning_ = 0;
  std::string lookupError_;
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::ip::tcp::socket socket_;  // while connecting
  std::optional<boost::beast::tcp_stream> tunnel_;  // while a proxy opens the tunnel
  std::unique_ptr<ClientConnection> connection_;
  std::string head_;
  HeadParser<false> parser_;
  std::unique_ptr<char[]> bodyBuffer_;
  std::size_t bodyBufferSize_ = 0;
  ClientResponse response_;
  std::shared_ptr<LoopLink> link_;
  core::CallbackHandle contextWatch_;
  std::function<void(std::unique_ptr<ClientConnection>)> spare_;
  bool expectReturns_ = false;
  bool connecting_ = false;  // its own connection: a lookup, a race or a connect under way
  bool adopted_ = false;     // runs on another's connection while its own goes on connecting
  bool reused_ = false;
  bool connectUnconfirmed_ = false;  // written to before the connection was known to stand
  bool starting_ = false;
  bool done_ = false;
};

}  // namespace tavrin::http::detail
