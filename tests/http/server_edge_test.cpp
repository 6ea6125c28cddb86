// The server at the edges a peer controls: the cap on a line the body parser waits for, when the
// time limits start, a client that leaves during a pipelined exchange, and a handler on the event
// loop that throws.
#include <gtest/gtest.h>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <stdexcept>

#include "http/event_loop.h"
#include "http/limits.h"
#include "http_test_support.h"

namespace tavrin::http {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

void bodyEcho(ResponseWriter& response, Request& request) {
  auto body = readBody(request, 1 << 20);
  response.write(body ? "body=" + *body : "error");
}

const std::string chunkedHead = "POST / HTTP/1.1\r\nHost: bridge.test\r\nTransfer-Encoding: chunked\r\n\r\n";

// The parser may wait for the end of a chunk-size line while the line holds fewer bytes than the
// cap; at the cap the request is refused.
TEST(ServerBodyCaps, ChunkLineIsRefusedAtTheCap) {
  TestServer server(bodyEcho, fastLimits());
  RawClient client(server.port());
  const std::string line = "1;x=" + std::string(kMaxLineBytes - 1 - 4, 'a');
  ASSERT_TRUE(client.send(chunkedHead + line));
  EXPECT_FALSE(client.readUntil("HTTP/1.1", 300ms)) << "one byte under the cap still waits";
  ASSERT_TRUE(client.send("a"));
  auto reply = client.readReply();
  EXPECT_EQ(statusOf(reply), 400) << reply;
  EXPECT_TRUE(client.waitClosed());
}

// The cap is the body's own: the next request's head on the same connection may take the whole
// header limit again.
TEST(ServerBodyCaps, NextHeadMayTakeTheWholeHeaderLimit) {
  TestServer server(bodyEcho, fastLimits());
  RawClient client(server.port());
  std::string bigHead = "GET / HTTP/1.1\r\nHost: bridge.test\r\nX-Fill: " + std::string(15000, 'f') + "\r\n\r\n";
  ASSERT_TRUE(client.send(chunkedHead + "3\r\nabc\r\n0\r\n\r\n" + bigHead));
  EXPECT_EQ(bodyOf(client.readReply()), "body=abc");
  EXPECT_EQ(statusOf(client.readReply()), 200);
}

// A browser may open its connection before the player has answered its permission prompt, and
// send its request later. Until its first byte the connection waits as an idle one does.
TEST(ServerTimeouts, RequestAfterASilenceLongerThanTheHeaderLimitIsAnswered) {
  auto limits = fastLimits();
  limits.idleTimeout = 1500ms;  // the header limit stays 300 ms
  TestServer server(bodyEcho, limits);
  RawClient silent(server.port());
  RawClient neverSends(server.port());
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(silent.send("GET / HTTP/1.1\r\nHost: bridge.test\r\n\r\n"));
  EXPECT_EQ(statusOf(silent.readReply()), 200);
  EXPECT_TRUE(neverSends.waitClosed(2000ms)) << "the idle limit still closes a silent connection";
}

// The header limit runs from the request's first byte, not from accept.
TEST(ServerTimeouts, HeaderLimitStartsAtTheFirstByte) {
  auto limits = fastLimits();
  limits.idleTimeout = 2000ms;
  TestServer server(bodyEcho, limits);
  RawClient client(server.port());
  std::this_thread::sleep_for(500ms);  // past the header limit of 300 ms, within the idle limit
  auto firstByte = Clock::now();
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(client.waitClosed(2000ms));
  auto elapsed = Clock::now() - firstByte;
  EXPECT_GE(elapsed, limits.readHeaderTimeout - 50ms);
  EXPECT_LT(elapsed, limits.idleTimeout - 500ms);
}

// The watch for a client going away goes on after it has brought the next request's bytes.
TEST(ServerRequest, ContextEndsWhenAClientLeavesAfterPipelining) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  TestServer server([&](ResponseWriter&, Request& request) {
    if (request.path != "/wait") return;
    started.set_value();
    request.context.waitFor(5s);
    cancelled.set_value(request.context.done());
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: bridge.test\r\n\r\n"));
  started.get_future().wait();
  ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\n"));  // the next request's first bytes
  std::this_thread::sleep_for(100ms);
  client.close();
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// A read handler on the server's loop that throws (as Beast's field list does past its limit)
// ends that read, not the process, and the server goes on.
TEST(ServerFaults, ReadHandlerThatThrowsLeavesTheServerServing) {
  struct ThrowingRead : Handler {
    std::promise<void> thrown;
    void serveHTTP(ResponseWriter& response, Request&) override { response.write("served"); }
    bool serveDeferred(Request& request, const std::shared_ptr<DeferredReply>& reply) override {
      if (request.path != "/throw") return false;
      auto& io = reply->loop().io();
      auto reader = std::make_shared<boost::asio::readable_pipe>(io);
      boost::asio::writable_pipe writer(io);
      boost::asio::connect_pipe(*reader, writer);
      auto byte = std::make_shared<char>();
      reader->async_read_some(boost::asio::buffer(byte.get(), 1), [this, reader, byte](auto, std::size_t) {
        thrown.set_value();
        throw std::length_error("field value too large");
      });
      boost::asio::write(writer, boost::asio::buffer("x", 1));
      reply->response().write("armed");
      reply->finish();
      return true;
    }
  } handler;
  TestServer server(handler, fastLimits());
  RawClient armed(server.port());
  ASSERT_TRUE(armed.send("GET /throw HTTP/1.1\r\nHost: bridge.test\r\n\r\n"));
  EXPECT_EQ(bodyOf(armed.readReply()), "armed");
  ASSERT_EQ(handler.thrown.get_future().wait_for(2s), std::future_status::ready);
  for (int i = 0; i < 2; ++i) {
    RawClient next(server.port());
    ASSERT_TRUE(next.send("GET / HTTP/1.1\r\nHost: bridge.test\r\n\r\n"));
    EXPECT_EQ(bodyOf(next.readReply()), "served");
  }
}

}  // namespace
}  // namespace tavrin::http
