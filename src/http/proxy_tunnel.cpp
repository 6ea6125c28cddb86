/*
 * Opens a CONNECT tunnel on a stream already connected to a proxy. asyncOpenTunnel checks the
 * target, writes the request and hands over to readReply, whose result replyVerdict judges. The
 * handlers share one TunnelExchange through a shared_ptr, which keeps the request, buffer and
 * parser alive while an operation is pending. Once the exchange exists, its outcomes reach the
 * caller through finish.
 */
#include "http/proxy_tunnel.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tavrin::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// What one CONNECT exchange keeps alive until its completion runs.
struct TunnelExchange {
  TunnelExchange(beast::tcp_stream& stream, std::string target, TunnelCompletion done, std::size_t headerLimit)
      : stream(stream), target(std::move(target)), headerLimit(headerLimit), buffer(headerLimit), done(std::move(done)) {
    request.method(bhttp::verb::connect);
    // The member is meant here; the parameter of the same name has already been moved from.
    request.target(this->target);
    request.version(11);
    request.set(bhttp::field::host, this->target);
    // The parser's limit counts the status line and the fields apart, and the buffer only holds
    // what the parser has not consumed yet: together they bound what is read, and the header's
    // length is checked exactly once it is complete.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
    parser.skip(true);  // a 2xx reply to CONNECT has no body; the tunnel starts after the header
  }

  // Only a reference: the shared exchange does not extend the stream's life.
  beast::tcp_stream& stream;
  std::string target;
  std::size_t headerLimit;
  bhttp::request<bhttp::empty_body> request;
  beast::flat_buffer buffer;  // at most the header limit
  bhttp::response_parser<bhttp::empty_body> parser;
  TunnelCompletion done;
};

core::Error tunnelError(const TunnelExchange& exchange, std::string_view why,
                        core::ErrorKind kind = core::ErrorKind::transport) {
  return core::Error("tunnel to " + exchange.target + " through the proxy: " + std::string(why), kind);
}

core::Error readError(const TunnelExchange& exchange, error_code error) {
  // The stream's expiry shows up as this error, and it gets its own kind so that callers can tell
  // it from other transport failures.
  if (error == beast::error::timeout) return tunnelError(exchange, "timed out", core::ErrorKind::timeout);
  // Either limit may trip first: the parser's count of header bytes or the buffer's fixed maximum
  // size.
  if (error == bhttp::error::header_limit || error == bhttp::error::buffer_overflow) return tunnelError(exchange, "reply header too large");
  // A close takes several forms: before any reply byte, in the middle of the header, or as a plain
  // socket error.
  if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message || error == boost::asio::error::eof ||
      error == boost::asio::error::connection_reset) {
    return tunnelError(exchange, "proxy closed the connection before replying");
  }
  return tunnelError(exchange, "reading the reply: " + error.message());
}

core::Status replyVerdict(const TunnelExchange& exchange) {
  unsigned status = exchange.parser.get().result_int();
  // A 1xx reply is refused as well, because no further header is read after it.
  if (status < 200 || status > 299) {
    std::string why = "proxy answered " + std::to_string(status);
    if (status == 407) why += " (the proxy wants credentials, which are not supported)";
    return core::fail(tunnelError(exchange, why));
  }
  // Bytes read past the header stay in this buffer, which dies with the exchange, so whoever reads
  // the stream next would never see them.
  if (exchange.buffer.size() != 0) return core::fail(tunnelError(exchange, "proxy sent bytes past its reply header"));
  return core::ok();
}

void finish(const std::shared_ptr<TunnelExchange>& exchange, core::Status result) {
  // Moving the callback out first means that whatever it captured is released when this function
  // returns, even if the exchange lives a little longer.
  auto done = std::move(exchange->done);
  done(std::move(result));
}

void readReply(const std::shared_ptr<TunnelExchange>& exchange) {
  bhttp::async_read_header(exchange->stream, exchange->buffer, exchange->parser,
                           [exchange](error_code error, std::size_t headerBytes) {
                             if (error) return finish(exchange, core::fail(readError(*exchange, error)));
                             // A header of exactly headerLimit bytes passes this check; one byte
                             // more fails.
                             if (headerBytes > exchange->headerLimit) {
                               return finish(exchange, core::fail(tunnelError(*exchange, "reply header too large")));
                             }
                             finish(exchange, replyVerdict(*exchange));
                           });
}

// The colon admits IPv6 literals and the percent sign their zone suffix. Spaces, CR and LF are
// refused, as they would end the target or start a new header line.
bool isHostCharacter(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
}

}  // namespace

core::Result<std::string> connectTarget(std::string_view host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || !std::ranges::all_of(host, [](char c) { return isHostCharacter(static_cast<unsigned char>(c)); })) {
    return core::fail("not a host a tunnel can be opened to", core::ErrorKind::invalid);
  }
  if (port == 0) return core::fail("port 0 cannot be tunnelled to", core::ErrorKind::invalid);
  // The port is a separate argument, so a colon in the host is taken to mean an IPv6 literal:
  // "::1" with 443 becomes "[::1]:443", and "example.com" becomes "example.com:443".
  std::string target = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  return target + ":" + std::to_string(port);
}

void asyncOpenTunnel(beast::tcp_stream& proxy, std::string_view host, std::uint16_t port, TunnelCompletion done,
                     std::size_t headerLimit) {
  auto target = connectTarget(host, port);
  if (!target) {
    auto error = target.error().wrap("tunnel through the proxy");
    // Posting defers the failure even when the caller is already running on the stream's executor,
    // so done never runs before this function returns.
    return boost::asio::post(proxy.get_executor(), [done = std::move(done), error] { done(core::fail(error)); });
  }
  auto exchange = std::make_shared<TunnelExchange>(proxy, std::move(*target), std::move(done), headerLimit);
  // The captured pointer keeps the request alive until the write completes, since async_write does
  // not copy it.
  bhttp::async_write(exchange->stream, exchange->request, [exchange](error_code error, std::size_t) {
    if (error == beast::error::timeout) {
      return finish(exchange, core::fail(tunnelError(*exchange, "timed out", core::ErrorKind::timeout)));
    }
    if (error) return finish(exchange, core::fail(tunnelError(*exchange, "sending CONNECT: " + error.message())));
    // The reply is read only after the whole request is written. The expiry is not renewed in
    // between, so one deadline covers both steps.
    readReply(exchange);
  });
}

}  // namespace tavrin::http
