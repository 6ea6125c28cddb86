// How the clients read a reply: each body framing, truncation, the reply head's size limit, a
// body larger than the caller's limit, and transfers that stall or lose their caller midway.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client_test_support.h"
#include "http_test_support.h"

namespace tavrin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class ClientType>
class ClientBodyTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientBodyTest, ClientTypes);

std::string scriptedURL(const ScriptedServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()) + "/"; }

// The reply framed as `framing` says; the scripted server closes the connection after it.
std::string framed(std::string_view framing, std::string_view body) {
  if (framing == "content-length") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  if (framing == "chunked") {
    std::string half(body.substr(0, body.size() / 2));
    std::string rest(body.substr(body.size() / 2));
    auto chunk = [](const std::string& piece) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      return std::string(size) + "\r\n" + piece + "\r\n";
    };
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(half) + chunk(rest) + "0\r\n\r\n";
  }
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(body);  // ends when the server closes
}

TYPED_TEST(ClientBodyTest, EveryFramingDeliversTheBodyUpToTheLimit) {
  std::string body(1000, 'f');
  for (const char* framing : {"content-length", "chunked", "close-delimited"}) {
    for (std::size_t limit : {std::size_t{1000}, std::size_t{999}}) {
      ScriptedServer server(framed(framing, body));
      TypeParam client(ClientOptions{});
      auto reply = client.fetch({}, requestFor(scriptedURL(server)), limit);
      std::string label = std::string(framing) + ", limit " + std::to_string(limit);
      if (limit >= body.size()) {
        ASSERT_TRUE(reply) << label << ": " << reply.error().message();
        EXPECT_EQ(reply->status, 200) << label;
        EXPECT_EQ(reply->body, body) << label;
      } else {
        ASSERT_FALSE(reply) << label;
        EXPECT_TRUE(reply.error().is(core::ErrorKind::tooLarge)) << label << ": " << reply.error().message();
      }
    }
  }
}

TYPED_TEST(ClientBodyTest, ABodyCutShortIsATransportError) {
  struct Case {
    const char* name;
    const char* reply;
  };
  for (auto [name, reply] : {
           Case{"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
           Case{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
           Case{"head only", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"},
           Case{"nothing", ""},
       }) {
    ScriptedServer server(reply);
    TypeParam client(ClientOptions{});
    auto result = client.fetch({}, requestFor(scriptedURL(server)), 100);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().is(core::ErrorKind::transport)) << name << ": " << result.error().message();
  }
}

TYPED_TEST(ClientBodyTest, HeadReplyEndsAfterItsHead) {
  // The Content-Length of a HEAD reply describes the body a GET would get; none follows.
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
  TypeParam client(ClientOptions{});
  auto reply = client.fetch({}, requestFor(scriptedURL(server), "HEAD"), 100);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->headers.get("Content-Length"), "5000");
  EXPECT_EQ(reply->body, "");
}

// The reply's status line and header fields may take 64 KiB, the blank line included.
TYPED_TEST(ClientBodyTest, ReplyHeadIsLimitedTo64KiB) {
  auto headOfSize = [](std::size_t size) {
    std::string start = "HTTP/1.1 204 No Content\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
  };
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    ScriptedServer server(headOfSize(size));
    TypeParam client(ClientOptions{});
    auto reply = client.fetch({}, requestFor(scriptedURL(server)), 100);
    if (size <= 65536) {
      ASSERT_TRUE(reply) << size << ": " << reply.error().message();
      EXPECT_EQ(reply->status, 204);
    } else {
      ASSERT_FALSE(reply) << size;
      EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << reply.error().message();
    }
  }
}

TYPED_TEST(ClientBodyTest, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
  std::atomic<int> requests{0};
  TestServer server([&](ResponseWriter& response, Request&) {
    ++requests;
    response.write("x");
  });
  TypeParam client(ClientOptions{});
  struct Case {
    std::string name;
    std::string value;
  };
  for (const auto& c : {Case{"X-Ok", "a\r\nX-Injected: 1"}, Case{"X-Bad\r\nX-Injected", "1"}, Case{"X-Colon:", "1"},
                        Case{"", "1"}, Case{"X-Nul", std::string("a\0b", 3)}}) {
    auto request = requestFor(server.url());
    request.headers.add(c.name, c.value);
    auto reply = client.fetch({}, request, 100);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().is(core::ErrorKind::invalid)) << reply.error().message();
  }
  EXPECT_EQ(requests.load(), 0);
}

// Whatever the server sends, the connection's buffer holds no more than a body piece and a few
// KiB: a chunk-size line or trailer fields that never end fail at once, long before the time
// limit and without taking the memory. A long line within the cap is still read.
TYPED_TEST(ClientBodyTest, EndlessChunkLineOrTrailersFailAtTheBufferCap) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 512; ++i) fields += "X-T: a\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
  };
  for (const auto& c : {Case{"chunk extension", chunked + "1;x=", std::string(4096, 'a')},
                        Case{"one trailer field", chunked + "1\r\nx\r\n0\r\nX-Long: ", std::string(4096, 'a')},
                        Case{"trailer fields", chunked + "1\r\nx\r\n0\r\n", fields}}) {
    FloodServer server(c.head, c.filler);
    TypeParam client(withTimeout(20s));
    auto before = Clock::now();
    auto reply = client.fetch({}, requestFor(server.url()), 1 << 20);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << c.name << ": " << reply.error().message();
    EXPECT_LT(Clock::now() - before, 5s) << c.name;
  }
  ScriptedServer bounded(chunked + "4;x=" + std::string(6000, 'e') + "\r\nbody\r\n0\r\nX-T: " +
                         std::string(6000, 't') + "\r\n\r\n");
  TypeParam client(ClientOptions{});
  auto reply = client.fetch({}, requestFor(scriptedURL(bounded)), 100);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "body");
}

// However much room the caller gives each body piece, trailer fields wait in a buffer far smaller
// than the parser's field limit: one of 70,000 bytes (in the same packet as the head, or after
// it) fails this transfer instead of ending the process.
TYPED_TEST(ClientBodyTest, TrailerFieldPastTheParserLimitFailsOnlyTheTransfer) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  ClientOptions options;
  options.receiveBufferBytes = 128 * 1024;
  for (std::size_t field : {65534, 65535, 70000}) {
    ScriptedServer server(head + "1\r\nx\r\n0\r\nX-Long: " + std::string(field, 't') + "\r\n\r\n");
    TypeParam client(options);
    auto reply = client.fetch({}, requestFor(scriptedURL(server)), 1 << 20);
    ASSERT_FALSE(reply) << field;
    EXPECT_TRUE(reply.error().is(core::ErrorKind::transport)) << field << ": " << reply.error().message();
  }
}

// The server writes until its writes fail; a client past its limit must close the connection
// rather than read on.
TYPED_TEST(ClientBodyTest, EndlessBodyStopsAtTheLimit) {
  std::promise<void> writerStopped;
  TestServer server([&](ResponseWriter& response, Request& request) {
    std::string piece(64 * 1024, 'e');
    auto until = Clock::now() + 10s;
    while (Clock::now() < until && !request.context.done() && response.write(piece)) {
    }
    writerStopped.set_value();
  });
  TypeParam client(withTimeout(20s));
  auto reply = client.fetch({}, requestFor(server.url()), 1 << 20);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(core::ErrorKind::tooLarge)) << reply.error().message();
  EXPECT_EQ(writerStopped.get_future().wait_for(5s), std::future_status::ready);
}

// A body that stops coming ends with the time limit, or at once when the caller goes away,
// with what came before delivered.
TYPED_TEST(ClientBodyTest, StalledBodyEndsByTimeLimitOrCaller) {
  for (auto kind : {core::ErrorKind::timeout, core::ErrorKind::cancelled}) {
    bool timed = kind == core::ErrorKind::timeout;
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", true);
    TypeParam client(withTimeout(timed ? 300ms : 10s));
    core::CancelSource caller;
    std::string received;
    ResponseHandlers handlers;
    Clock::time_point firstPiece;
    std::thread canceller;
    handlers.onData = [&](std::string_view piece) {
      received.append(piece);
      firstPiece = Clock::now();
      if (!timed) {
        canceller = std::thread([&] {
          std::this_thread::sleep_for(100ms);
          caller.cancel();
        });
      }
      return core::ok();
    };
    auto before = Clock::now();
    auto reply = client.send(caller.context(), requestFor(scriptedURL(server)), handlers);
    auto ended = Clock::now();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is(kind)) << reply.error().message();
    EXPECT_EQ(received, "first");
    if (timed) {
      EXPECT_LT(ended - before, 300ms + 200ms);
    } else {
      EXPECT_LT(ended - firstPiece, 100ms + 100ms);
    }
  }
}

}  // namespace
}  // namespace tavrin::http
