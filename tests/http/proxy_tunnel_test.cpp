#include "http/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace tavrin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A proxy that takes one connection, reads the request head, answers with a scripted reply and
// then, as asked, closes or stays silent with the connection open. Runs on the test's loop.
class ScriptedProxy {
 public:
  enum class After { close, stayOpen };

  ScriptedProxy(asio::io_context& io, std::string reply, After after = After::close)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), peer_(io), reply_(std::move(reply)),
        after_(after) {
    acceptor_.async_accept(peer_, [this](boost::system::error_code error) {
      if (!error) readHead();
    });
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  const std::string& request() const { return request_; }

 private:
  void readHead() {
    asio::async_read_until(peer_, incoming_, "\r\n\r\n", [this](boost::system::error_code error, std::size_t size) {
      if (error) return;
      request_.assign(asio::buffers_begin(incoming_.data()), asio::buffers_begin(incoming_.data()) + size);
      asio::async_write(peer_, asio::buffer(reply_), [this](boost::system::error_code, std::size_t) {
        if (after_ == After::close) peer_.close();
      });
    });
  }

  tcp::acceptor acceptor_;
  tcp::socket peer_;
  asio::streambuf incoming_;
  std::string reply_;
  After after_;
  std::string request_;
};

struct TunnelRun {
  std::optional<core::Status> result;
  std::string request;
};

// Connects to a proxy scripted with `reply`, opens a tunnel to host:port and runs until done.
TunnelRun openThrough(std::string reply, std::string_view host = "example.com", std::uint16_t port = 443,
                      std::size_t headerLimit = kProxyReplyHeaderLimit,
                      ScriptedProxy::After after = ScriptedProxy::After::close,
                      std::chrono::milliseconds expiry = 5000ms) {
  asio::io_context io;
  ScriptedProxy proxy(io, std::move(reply), after);
  beast::tcp_stream stream(io);
  stream.connect(proxy.endpoint());
  stream.expires_after(expiry);
  TunnelRun run;
  asyncOpenTunnel(
      stream, host, port, [&](core::Status status) { run.result = std::move(status); stream.close(); }, headerLimit);
  EXPECT_FALSE(run.result) << "done ran inside the call";
  io.run_for(10s);
  run.request = proxy.request();
  return run;
}

TEST(ProxyTunnelTest, SendsConnectWithHostHeader) {
  auto run = openThrough("HTTP/1.1 200 Connection established\r\n\r\n", "terrain.example", 443);
  ASSERT_TRUE(run.result && *run.result) << (run.result ? run.result->error().message() : "no result");
  EXPECT_EQ(run.request, "CONNECT terrain.example:443 HTTP/1.1\r\nHost: terrain.example:443\r\n\r\n");
}

TEST(ProxyTunnelTest, BracketsIPv6Targets) {
  for (auto host : {"2001:db8::5", "[2001:db8::5]"}) {
    auto run = openThrough("HTTP/1.1 200 OK\r\n\r\n", host, 8443);
    ASSERT_TRUE(run.result && *run.result) << host;
    EXPECT_EQ(run.request, "CONNECT [2001:db8::5]:8443 HTTP/1.1\r\nHost: [2001:db8::5]:8443\r\n\r\n") << host;
  }
}

struct ReplyCase {
  const char* name;
  std::string reply;
  bool succeeds;
  const char* mentions;  // in the error text
};

TEST(ProxyTunnelTest, SucceedsOnlyOnA2xxReplyHeaderAlone) {
  const ReplyCase cases[] = {
      {"200", "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n", true, ""},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", true, ""},
      {"other 2xx", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"2xx framing ignored", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, ""},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope.", false, "403"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", false, "407"},
      {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false, "502"},
      {"1xx is not success", "HTTP/1.1 100 Continue\r\n\r\n", false, "100"},
      {"3xx is not followed", "HTTP/1.1 301 Moved\r\nLocation: http://x/\r\n\r\n", false, "301"},
      {"closes without a reply", "", false, "closed"},
      {"closes mid-header", "HTTP/1.1 200 OK\r\nProxy-Ag", false, "closed"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "reading the reply"},
      {"bytes past the header", "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01", false, "past its reply header"},
  };
  for (const auto& c : cases) {
    auto run = openThrough(c.reply);
    ASSERT_TRUE(run.result) << c.name;
    EXPECT_EQ(run.result->has_value(), c.succeeds) << c.name;
    if (c.succeeds || run.result->has_value()) continue;
    const auto& error = run.result->error();
    EXPECT_TRUE(error.is(core::ErrorKind::transport)) << c.name << ": " << error.message();
    EXPECT_NE(error.message().find(c.mentions), std::string::npos) << c.name << ": " << error.message();
    EXPECT_NE(error.message().find("example.com:443"), std::string::npos) << c.name << ": " << error.message();
  }
}

TEST(ProxyTunnelTest, ReplyHeaderLimitHoldsAtItsEdge) {
  constexpr std::size_t limit = 256;
  auto replyOfSize = [](std::size_t total) {
    std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
    std::string reply = head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
    EXPECT_EQ(reply.size(), total);
    return reply;
  };
  auto atLimit = openThrough(replyOfSize(limit), "example.com", 443, limit);
  ASSERT_TRUE(atLimit.result);
  EXPECT_TRUE(*atLimit.result) << atLimit.result->error().message();

  auto overLimit = openThrough(replyOfSize(limit + 1), "example.com", 443, limit);
  ASSERT_TRUE(overLimit.result);
  ASSERT_FALSE(*overLimit.result);
  EXPECT_NE(overLimit.result->error().message().find("too large"), std::string::npos)
      << overLimit.result->error().message();
}

TEST(ProxyTunnelTest, SilentProxyTimesOutByTheStreamsExpiry) {
  auto started = std::chrono::steady_clock::now();
  auto run = openThrough("", "example.com", 443, kProxyReplyHeaderLimit, ScriptedProxy::After::stayOpen, 150ms);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_TRUE(run.result->error().is(core::ErrorKind::timeout)) << run.result->error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ProxyTunnelTest, RefusesTargetsThatCouldBreakTheRequestLine) {
  for (std::string_view host : {"", "evil.example\r\nX-Injected: 1", "a b", "user@host", "host/path", "[]"}) {
    auto target = connectTarget(host, 443);
    ASSERT_FALSE(target) << host;
    EXPECT_TRUE(target.error().is(core::ErrorKind::invalid));
  }
  EXPECT_FALSE(connectTarget("example.com", 0));
  EXPECT_EQ(connectTarget("Example.com", 65535).value_or(""), "Example.com:65535");

  // The refusal comes through the completion, never inside the call, and nothing is sent.
  auto run = openThrough("HTTP/1.1 200 OK\r\n\r\n", "bad host", 443);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_TRUE(run.result->error().is(core::ErrorKind::invalid));
  EXPECT_EQ(run.request, "");
}

}  // namespace
}  // namespace tavrin::http
