#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "http/client.h"
#include "http_test_support.h"

namespace tavrin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers with what it saw of the request, reading a body of up to 1 MiB.
void echoHandler(ResponseWriter& response, Request& request) {
  auto body = readBody(request, 1 << 20);
  response.header().set("Content-Type", "text/plain");
  response.write(request.method + " " + request.path + " body=" + (body ? *body : "error:" + body.error().message()));
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: bridge.test\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view fields, std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: bridge.test\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

std::string withHost(std::string_view host) { return "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n"; }

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Requests the server refuses or cuts off, over a raw socket

struct RawCase {
  std::string name;
  std::string request;
  int status;  // 0: no reply at all
  bool closes;
};

class RawRequestTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawRequestTest, AnswersAndClosesAsExpected) {
  const auto& param = GetParam();
  TestServer server(echoHandler, fastLimits());
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(param.request));
  auto reply = client.readReply(2000ms);
  EXPECT_EQ(statusOf(reply), param.status) << reply;
  if (param.closes) {
    EXPECT_TRUE(client.waitClosed(2000ms));
    if (param.status != 0) {
      EXPECT_EQ(headerOf(reply, "Connection"), "close");
    }
    // Bytes after a refused request are never taken for another one.
    EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos) << client.received();
  } else {
    EXPECT_FALSE(client.waitClosed(100ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, RawRequestTest,
    ::testing::Values(
        RawCase{"HalfHeader", "GET / HTTP/1.1\r\nHost: bridge.test\r\n", 0, true},
        RawCase{"HeaderOf17KiB", get("/", "X-Fill: " + std::string(17 * 1024, 'a') + "\r\n"), 431, true},
        RawCase{"GarbageRequestLine", "HELLO THERE\r\n\r\n", 400, true},
        RawCase{"AbsoluteTarget", get("http://bridge.test/"), 200, false},
        RawCase{"AbsoluteTargetNamingAnotherHost", get("http://other.test/"), 400, true},
        RawCase{"AbsoluteTargetWithHttpsOnPlainConnection", get("https://bridge.test/"), 400, true},
        RawCase{"AbsoluteTargetOfAnotherScheme", get("ftp://bridge.test/"), 400, true},
        RawCase{"AbsoluteTargetWithUserInfo", get("http://user@bridge.test/", ""), 400, true},
        RawCase{"AbsoluteTargetWithoutHost", "GET http:/x HTTP/1.1\r\nHost: bridge.test\r\n\r\n", 400, true},
        RawCase{"AbsoluteTargetWithFragment", get("http://bridge.test/#top"), 400, true},
        RawCase{"AuthorityForm", "CONNECT bridge.test:80 HTTP/1.1\r\nHost: bridge.test:80\r\n\r\n", 400, true},
        RawCase{"AsteriskForm", "OPTIONS * HTTP/1.1\r\nHost: bridge.test\r\n\r\n", 400, true},
        RawCase{"BadEscapeInPath", get("/a%zz"), 400, true},
        RawCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400, true},
        RawCase{"TwoHosts", get("/", "Host: other.test\r\n"), 400, true},
        RawCase{"BadContentLength", get("/", "Content-Length: 12x\r\n"), 400, true},
        RawCase{"LengthAndChunked", get("/", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400, true},
        RawCase{"UnknownExpectation", get("/", "Expect: magic\r\n"), 417, true},
        RawCase{"HttpVersion2", "GET / HTTP/2.0\r\nHost: bridge.test\r\n\r\n", 400, true},
        RawCase{"HttpVersion12", "GET / HTTP/1.2\r\nHost: bridge.test\r\n\r\n", 400, true},
        RawCase{"Http10WithoutKeepAlive", "GET / HTTP/1.0\r\n\r\n", 200, true},
        RawCase{"ConnectionClose", get("/", "Connection: close\r\n"), 200, true},
        RawCase{"PlainGet", get("/"), 200, false},
        RawCase{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
        // Framing (RFC 9112 6.1, 6.3): "chunked" alone and last, on HTTP/1.1, without a length.
        RawCase{"IdentityCodingSmugglesARequest", post("Transfer-Encoding: identity\r\n", get("/smuggled")), 501, true},
        RawCase{"GzipCoding", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), 501, true},
        RawCase{"ChunkedThenIdentity", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n" + get("/")), 501, true},
        RawCase{"UnknownCodingBesideLength", post("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello"), 501, true},
        RawCase{"ChunkedTwice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400, true},
        RawCase{"ChunkedOnHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
        RawCase{"ChunkedWithEmptyElements", post("Transfer-Encoding: , chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 200, false},
        RawCase{"Chunked", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), 200, false},
        // Host must be uri-host [":" port]: the host checks against DNS rebinding read it.
        RawCase{"HostList", withHost("127.0.0.1:8878, evil.test"), 400, true},
        RawCase{"HostListInThePort", withHost("localhost:1,evil.example"), 400, true},
        RawCase{"HostWithSpace", withHost("bridge .test"), 400, true},
        RawCase{"HostPortZero", withHost("localhost:0"), 400, true},
        RawCase{"HostPortTooLarge", withHost("localhost:65536"), 400, true},
        RawCase{"HostEmptyPort", withHost("localhost:"), 400, true},
        RawCase{"HostIPv6WithoutBrackets", withHost("::1"), 400, true},
        RawCase{"HostWithPort", withHost("127.0.0.1:8878"), 200, false},
        RawCase{"HostIPv6", withHost("[::1]:8878"), 200, false},
        // What the body parser holds while a line has not ended is capped; past the cap the
        // request is refused and the connection closed.
        RawCase{"EndlessChunkLine", post("Transfer-Encoding: chunked\r\n", "1;x=" + std::string(12000, 'a')), 400, true},
        RawCase{"TrailersPastTheHeaderLimit", post("Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\n" + repeated("X-T: a\r\n", 2100)), 431, true},
        RawCase{"TrailerFieldOf70000Bytes", post("Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"), 431, true},
        RawCase{"LongChunkLineAndTrailerWithinTheCaps",
                post("Transfer-Encoding: chunked\r\n", "3;x=" + std::string(6000, 'e') + "\r\nabc\r\n0\r\nX-T: " + std::string(6000, 't') + "\r\n\r\n"),
                200, false}),
    [](const auto& info) { return info.param.name; });

// The header block, from the request line through the blank line, may be exactly the limit.
TEST(ServerHeaderLimit, ExactLimitIsAcceptedOneByteMoreIsRefused) {
  TestServer server(echoHandler);  // the default limit of 16,384 bytes
  const std::size_t limit = ServerLimits{}.maxHeaderBytes;
  auto requestOfSize = [](std::size_t size) {
    std::string start = "GET / HTTP/1.1\r\nHost: bridge.test\r\nX-Fill: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'f') + end;
  };
  for (auto [size, status] : {std::pair{limit, 200}, std::pair{limit + 1, 431}}) {
    RawClient client(server.port());
    auto request = requestOfSize(size);
    ASSERT_EQ(request.size(), size);
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(statusOf(client.readReply()), status) << "header of " << size << " bytes";
  }
}

TEST(ServerTimeouts, HalfHeaderIsCutOffAfterTheDefaultTwoSeconds) {
  TestServer server(echoHandler);  // default limits
  RawClient client(server.port());
  auto start = Clock::now();
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: bridge.test\r\n"));
  ASSERT_TRUE(client.waitClosed(4000ms));
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3000ms);
  EXPECT_EQ(client.received(), "");
}

TEST(ServerTimeouts, IdleKeptAliveConnectionIsClosed) {
  auto limits = fastLimits();
  TestServer server(echoHandler, limits);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  ASSERT_EQ(statusOf(client.readReply()), 200);
  auto idleSince = Clock::now();
  ASSERT_TRUE(client.waitClosed(3000ms));
  EXPECT_GE(Clock::now() - idleSince, limits.idleTimeout - 50ms);
}

TEST(ServerTimeouts, SlowBodyFailsTheReadWithATimeoutButTheReplyStillGoesOut) {
  auto limits = fastLimits();
  limits.readTimeout = 400ms;
  std::promise<core::Error> seen;
  TestServer server(
      [&](ResponseWriter& response, Request& request) {
        auto body = readBody(request, 1000);
        seen.set_value(body ? core::Error("no error") : body.error());
        errorReply(response, 408, "too slow");
      },
      limits);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: bridge.test\r\nContent-Length: 100\r\n\r\nonly a part"));
  auto reply = client.readReply();
  EXPECT_EQ(statusOf(reply), 408);
  EXPECT_EQ(headerOf(reply, "Connection"), "close");
  EXPECT_TRUE(seen.get_future().get().is(core::ErrorKind::timeout));
  EXPECT_TRUE(client.waitClosed());
}

TEST(ServerTimeouts, ClientThatDoesNotReadFailsTheWritesAfterTheWriteTimeout) {
  auto limits = fastLimits();
  limits.writeTimeout = 300ms;
  std::promise<bool> allWritten;
  TestServer server(
      [&](ResponseWriter& response, Request&) {
        std::string piece(64 * 1024, 'x');
        bool ok = true;
        for (int i = 0; i < 4096 && ok; ++i) ok = response.write(piece);  // up to 256 MiB
        allWritten.set_value(ok);
      },
      limits);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  auto result = allWritten.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST(ServerConnections, FiveHundredIdleConnectionsDoNotStopANormalRequest) {
  auto limits = fastLimits();
  limits.idleTimeout = 20s;  // the idle sockets stay open for the whole test
  TestServer server(echoHandler, limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(eventually([&] { return server.server().openConnections() >= 500; }));
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/hello")));
  auto reply = client.readReply();
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_EQ(bodyOf(reply), "GET /hello body=");
  EXPECT_LT(threadCount(), 50u) << "idle connections must not hold threads";
}

TEST(ServerConnections, ConnectionsBeyondTheCapWaitUntilOneCloses) {
  auto limits = fastLimits();
  limits.idleTimeout = 20s;  // a silent new connection waits as an idle one
  limits.maxConnections = 2;
  TestServer server(echoHandler, limits);
  auto first = std::make_unique<RawClient>(server.port());
  RawClient second(server.port());
  ASSERT_TRUE(eventually([&] { return server.server().openConnections() == 2; }));
  RawClient waiting(server.port());  // connects into the backlog
  ASSERT_TRUE(waiting.send(get("/")));
  EXPECT_EQ(waiting.readReply(300ms), "");
  first.reset();
  EXPECT_EQ(statusOf(waiting.readReply()), 200);
}

TEST(ServerConnections, KeepAliveCarriesTwoRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer server([&](ResponseWriter& response, Request& request) {
    std::lock_guard lock(mu);
    peers.push_back(request.peerAddress);
    response.write("n=" + std::to_string(peers.size()));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/one")));
  EXPECT_EQ(bodyOf(client.readReply()), "n=1");
  ASSERT_TRUE(client.send(get("/two")));
  EXPECT_EQ(bodyOf(client.readReply()), "n=2");
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], peers[1]);
}

TEST(ServerConnections, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(echoHandler);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/a") + "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + get("/c")));
  EXPECT_EQ(bodyOf(client.readReply()), "GET /a body=");
  EXPECT_EQ(bodyOf(client.readReply()), "POST /b body=abc");
  EXPECT_EQ(bodyOf(client.readReply()), "GET /c body=");
}

// ---------------------------------------------------------------------------------------------
// What a handler sees

TEST(ServerRequest, CarriesTargetHeadersAndAddresses) {
  std::promise<Request> seen;
  TestServer server([&](ResponseWriter&, Request& request) {
    Request copy;
    copy.method = request.method;
    copy.target = request.target;
    copy.path = request.path;
    copy.rawQuery = request.rawQuery;
    copy.headers = request.headers;
    copy.host = request.host;
    copy.contentLength = request.contentLength;
    copy.peerAddress = request.peerAddress;
    copy.localAddress = request.localAddress;
    copy.tls = request.tls;
    seen.set_value(std::move(copy));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: example.test:81\r\nX-Two: 1\r\nx-two: 2\r\n\r\n"));
  EXPECT_EQ(statusOf(client.readReply()), 200);
  auto request = seen.get_future().get();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/a%20b/c?x=1&y=%20");
  EXPECT_EQ(request.path, "/a b/c");
  EXPECT_EQ(request.rawQuery, "x=1&y=%20");
  EXPECT_EQ(request.host, "example.test:81");
  EXPECT_EQ(request.headers.values("X-TWO"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(request.contentLength, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(request.peerAddress.starts_with("127.0.0.1:")) << request.peerAddress;
  EXPECT_EQ(request.localAddress, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(request.tls);
}

// An absolute-form target reaches the handler as its origin form would, with its authority as the
// host.
TEST(ServerRequest, AbsoluteFormTargetIsServedAsItsOriginForm) {
  struct Case {
    std::string requestHead;
    std::string target, path, rawQuery, host;
  };
  const std::vector<Case> cases{
      {"GET http://127.0.0.1:8878/healthz HTTP/1.1\r\nHost: 127.0.0.1:8878", "/healthz", "/healthz", "", "127.0.0.1:8878"},
      {"GET http://Bridge.Test:81/a%20b?x=1 HTTP/1.1\r\nHost: bridge.test:81", "/a%20b?x=1", "/a b", "x=1",
       "Bridge.Test:81"},
      {"GET HTTP://bridge.test HTTP/1.1\r\nHost: bridge.test", "/", "/", "", "bridge.test"},
      {"GET http://[::1]:8878/x? HTTP/1.1\r\nHost: [::1]:8878", "/x?", "/x", "", "[::1]:8878"},
      {"GET http://bridge.test:81/old HTTP/1.0", "/old", "/old", "", "bridge.test:81"},  // no Host needed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestHead);
    std::promise<Request> seen;
    TestServer server([&](ResponseWriter&, Request& request) {
      Request copy;
      copy.target = request.target;
      copy.path = request.path;
      copy.rawQuery = request.rawQuery;
      copy.host = request.host;
      seen.set_value(std::move(copy));
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.requestHead + "\r\n\r\n"));
    ASSERT_EQ(statusOf(client.readReply()), 200);
    auto request = seen.get_future().get();
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.rawQuery, c.rawQuery);
    EXPECT_EQ(request.host, c.host);
  }
}

// A dual-stack socket shows IPv4 clients as IPv4; an IPv6 one shows brackets.
TEST(ServerRequest, AddressesOfIPv6AndIPv4MappedPeers) {
  struct Case {
    bool v6only;
    const char* connectTo;
    std::string expectedPrefix;
  };
  for (const auto& c : {Case{false, "127.0.0.1", "127.0.0.1:"}, Case{true, "::1", "[::1]:"}}) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int v6only = c.v6only ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = c.v6only ? in6addr_loopback : in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      GTEST_SKIP() << "no IPv6 here";
    }
    Listener listener(fd);
    int port = listener.port();
    std::promise<std::pair<std::string, std::string>> seen;
    FunctionHandler handler([&](ResponseWriter&, Request& request) {
      seen.set_value({request.peerAddress, request.localAddress});
    });
    Server server(handler, fastLimits());
    ASSERT_TRUE(server.serve(std::move(listener)));
    ClientOptions options;
    Client client(options);
    std::string host = c.v6only ? "[::1]" : "127.0.0.1";
    auto reply = client.fetch({}, requestFor("http://" + host + ":" + std::to_string(port) + "/"), 100);
    ASSERT_TRUE(reply) << reply.error().message();
    auto [peer, local] = seen.get_future().get();
    EXPECT_TRUE(peer.starts_with(c.expectedPrefix)) << peer;
    EXPECT_EQ(local, c.expectedPrefix + std::to_string(port));
  }
}

TEST(ServerRequest, ChunkedBodyIsReadInFull) {
  std::promise<std::optional<std::uint64_t>> length;
  TestServer server([&](ResponseWriter& response, Request& request) {
    length.set_value(request.contentLength);
    echoHandler(response, request);
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  std::this_thread::sleep_for(50ms);  // the body arrives in two parts
  ASSERT_TRUE(client.send("6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(bodyOf(client.readReply()), "POST /up body=hello world");
  EXPECT_EQ(length.get_future().get(), std::nullopt);
}

TEST(ServerRequest, LargeBodyStreamsToTheHandler) {
  constexpr std::size_t kSize = 8 << 20;
  std::promise<std::pair<std::size_t, std::size_t>> seen;  // total, largest piece
  TestServer server([&](ResponseWriter& response, Request& request) {
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    std::size_t largest = 0;
    for (;;) {
      auto count = request.body->read(buffer.data(), buffer.size());
      if (!count || *count == 0) break;
      total += *count;
      largest = std::max(largest, *count);
    }
    seen.set_value({total, largest});
    response.write("ok");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
  ASSERT_TRUE(client.send(std::string(kSize, 'b')));
  EXPECT_EQ(statusOf(client.readReply()), 200);
  auto [total, largest] = seen.get_future().get();
  EXPECT_EQ(total, kSize);
  EXPECT_LE(largest, 64u * 1024);
}

TEST(ServerRequest, ExpectContinueGetsTheInterimReplyWhenTheBodyIsRead) {
  TestServer server(echoHandler);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.readReply();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  auto reply = client.readReply();
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_EQ(bodyOf(reply), "POST /up body=hello");
}

TEST(ServerRequest, ExpectContinueWithoutReadingTheBodySendsNoInterimReplyAndCloses) {
  TestServer server([](ResponseWriter& response, Request&) { errorReply(response, 403, "forbidden"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto reply = client.readReply();
  EXPECT_EQ(statusOf(reply), 403);
  EXPECT_EQ(headerOf(reply, "Connection"), "close");
  EXPECT_TRUE(client.waitClosed());
}

struct UnreadBodyCase {
  std::string name;
  std::size_t size;
  bool keptAlive;
};

class UnreadBodyTest : public ::testing::TestWithParam<UnreadBodyCase> {};

// A small unread body is read away so that the connection carries on; a large one closes it.
TEST_P(UnreadBodyTest, SmallIsDrainedLargeCloses) {
  TestServer server([](ResponseWriter& response, Request&) { response.write("ignored the body"); });
  RawClient client(server.port());
  const auto& param = GetParam();
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(param.size) + "\r\n\r\n" +
                          std::string(param.size, 'u')));
  auto reply = client.readReply();
  EXPECT_EQ(statusOf(reply), 200);
  if (param.keptAlive) {
    EXPECT_EQ(headerOf(reply, "Connection"), "");
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(statusOf(client.readReply()), 200);
  } else {
    EXPECT_EQ(headerOf(reply, "Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Server, UnreadBodyTest,
                         ::testing::Values(UnreadBodyCase{"Small", 1000, true},
                                           UnreadBodyCase{"AtDrainLimit", 256 * 1024, true},
                                           UnreadBodyCase{"OverDrainLimit", 256 * 1024 + 1, false}),
                         [](const auto& info) { return info.param.name; });

TEST(ServerRequest, ContextEndsWhenTheClientGoesAway) {
  std::promise<void> started;
  std::promise<std::optional<core::Error>> ended;
  TestServer server([&](ResponseWriter&, Request& request) {
    started.set_value();
    request.context.waitFor(5s);
    ended.set_value(request.context.err());
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/wait")));
  started.get_future().wait();
  client.close();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  auto why = result.get();
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(why->is(core::ErrorKind::cancelled));
}

// ---------------------------------------------------------------------------------------------
// Replies

TEST(ServerReply, HeadHasTheHeadersOfGetAndNoBody) {
  TestServer server([](ResponseWriter& response, Request&) {
    response.header().set("Content-Type", "text/html; charset=utf-8");
    response.write("<p>hello</p>");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  auto getReply = client.readReply();
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto headReply = client.readReply(3000ms, true);
  EXPECT_EQ(statusOf(headReply), 200);
  EXPECT_EQ(headerOf(headReply, "Content-Length"), "12");
  EXPECT_EQ(headerOf(headReply, "Content-Length"), headerOf(getReply, "Content-Length"));
  EXPECT_EQ(headerOf(headReply, "Content-Type"), headerOf(getReply, "Content-Type"));
  EXPECT_EQ(bodyOf(headReply), "");
  // No body bytes followed the HEAD reply: the next reply parses from its first byte.
  ASSERT_TRUE(client.send(get("/")));
  EXPECT_EQ(bodyOf(client.readReply()), "<p>hello</p>");
}

// A handler's header fields go out only as HTTP allows: a name that is not a token is dropped,
// and a byte a value may not hold becomes a space, so that no value writes another field.
TEST(ServerReply, HeaderFieldsOutsideHttpSyntaxAreDroppedOrBlanked) {
  TestServer server([](ResponseWriter& response, Request&) {
    response.header().set("X Spaced", "dropped");
    response.header().set("X-Control", "a\x01" "b\x7f" "c\x1f" "d");
    response.header().set("X-Split", "a\r\nX-Evil: 1");
    response.header().set("X-Kept", "tab\there caf\xc3\xa9");
    response.write("ok");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  auto reply = client.readReply();
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_EQ(reply.find("X Spaced"), std::string::npos) << reply;
  EXPECT_EQ(headerOf(reply, "X-Control"), "a b c d");
  EXPECT_EQ(headerOf(reply, "X-Split"), "a  X-Evil: 1");
  EXPECT_EQ(headerOf(reply, "X-Evil"), "");
  EXPECT_EQ(headerOf(reply, "X-Kept"), "tab\there caf\xc3\xa9");
}

// Every status the Bridge answers with goes out with its standard reason phrase.
TEST(ServerReply, StatusLinesCarryTheStandardReasonPhrase) {
  TestServer server([](ResponseWriter& response, Request& request) {
    response.writeHeader(std::stoi(request.path.substr(1)));
  });
  const std::vector<std::pair<int, std::string>> cases{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {302, "Found"},
      {303, "See Other"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
  RawClient client(server.port());
  for (const auto& [status, phrase] : cases) {
    ASSERT_TRUE(client.send(get("/" + std::to_string(status))));
    auto reply = client.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n")) << reply;
  }
}

struct StreamCase {
  std::string name;
  bool declareLength;
};

class StreamedReplyTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedReplyTest, ManyMegabytesArriveIntact) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kPieces = 256;  // 16 MiB
  bool declare = GetParam().declareLength;
  TestServer server([&](ResponseWriter& response, Request&) {
    if (declare) response.header().set("Content-Length", std::to_string(kPiece * kPieces));
    for (std::size_t i = 0; i < kPieces; ++i) {
      if (!response.write(std::string(kPiece, static_cast<char>('a' + i % 26)))) return;
    }
  });
  Client client(ClientOptions{});
  std::size_t total = 0;
  bool intact = true;
  ClientResponse head;
  ResponseHandlers handlers;
  handlers.onHeaders = [&](const ClientResponse& response) {
    head = response;
    return core::ok();
  };
  handlers.onData = [&](std::string_view piece) {
    for (char c : piece) {
      intact = intact && c == static_cast<char>('a' + (total / kPiece) % 26);
      ++total;
    }
    return core::ok();
  };
  auto result = client.send({}, requestFor(server.url("/big")), handlers);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(total, kPiece * kPieces);
  EXPECT_TRUE(intact);
  EXPECT_EQ(head.headers.get("Transfer-Encoding"), declare ? "" : "chunked");
}

INSTANTIATE_TEST_SUITE_P(Server, StreamedReplyTest,
                         ::testing::Values(StreamCase{"Chunked", false}, StreamCase{"WithContentLength", true}),
                         [](const auto& info) { return info.param.name; });

struct LengthMismatchCase {
  std::string name;
  std::size_t declared;
  std::size_t written;
};

class LengthMismatchTest : public ::testing::TestWithParam<LengthMismatchCase> {};

// A reply that breaks its own Content-Length ends the connection instead of corrupting it.
TEST_P(LengthMismatchTest, ClosesTheConnection) {
  const auto& param = GetParam();
  std::promise<bool> writeResult;
  TestServer server([&](ResponseWriter& response, Request&) {
    response.header().set("Content-Length", std::to_string(param.declared));
    writeResult.set_value(response.write(std::string(param.written, 'z')));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(writeResult.get_future().get(), param.written <= param.declared);
  auto text = client.received();
  EXPECT_EQ(statusOf(text), 200);
  EXPECT_LE(text.size() - text.find("\r\n\r\n") - 4, param.declared);
}

INSTANTIATE_TEST_SUITE_P(Server, LengthMismatchTest,
                         ::testing::Values(LengthMismatchCase{"Shorter", 10, 4}, LengthMismatchCase{"Longer", 4, 10}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// TLS

struct TlsClient {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;

  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }

  // Sends `request` and returns all that comes back until the server closes.
  std::string exchange(int port, const std::string& request) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return "handshake failed";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buffer[4096];
    for (;;) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
  }
};

TEST(ServerTls, ServesARequestOverTls) {
  SSL_CTX* tls = makeTestTlsContext();
  TestServer server(
      [](ResponseWriter& response, Request& request) {
        response.write(std::string("tls=") + (request.tls ? "yes" : "no") + " host=" + request.host);
      },
      fastLimits(), tls);
  SSL_CTX_free(tls);  // the server keeps its own reference
  TlsClient client;
  auto reply = client.exchange(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(reply), 200) << reply;
  EXPECT_EQ(bodyOf(reply), "tls=yes host=127.0.0.1");
}

// Over TLS an absolute-form target must name https, the scheme the connection speaks.
TEST(ServerTls, AbsoluteFormTargetNamesTheConnectionsScheme) {
  SSL_CTX* tls = makeTestTlsContext();
  TestServer server([](ResponseWriter& response, Request& request) { response.write(request.host + request.path); },
                    fastLimits(), tls);
  SSL_CTX_free(tls);
  for (auto [target, status] : {std::pair{"https://127.0.0.1:8443/x", 200}, std::pair{"http://127.0.0.1:8443/x", 400}}) {
    SCOPED_TRACE(target);
    TlsClient client;
    auto reply = client.exchange(
        server.port(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(reply), status) << reply;
    if (status == 200) {
      EXPECT_EQ(bodyOf(reply), "127.0.0.1:8443/x");
    }
  }
}

TEST(ServerTls, SilentClientIsCutOffByTheHandshakeTimeout) {
  SSL_CTX* tls = makeTestTlsContext();
  auto limits = fastLimits();
  limits.handshakeTimeout = 600ms;
  TestServer server(echoHandler, limits, tls);
  SSL_CTX_free(tls);
  RawClient client(server.port());
  auto start = Clock::now();
  EXPECT_TRUE(client.waitClosed(2000ms));
  EXPECT_GE(Clock::now() - start, limits.handshakeTimeout - 50ms);
}

TEST(ServerTls, PlainAndTlsListenersOnOneServer) {
  SSL_CTX* tls = makeTestTlsContext();
  FunctionHandler handler([](ResponseWriter& response, Request& request) { response.write(request.tls ? "tls" : "plain"); });
  Server server(handler, fastLimits());
  auto plain = listenTCP("127.0.0.1", "0");
  auto secure = listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(plain && secure);
  int plainPort = plain->port();
  int securePort = secure->port();
  ASSERT_TRUE(server.serve(std::move(*plain)));
  ASSERT_TRUE(server.serve(std::move(*secure), tls));
  SSL_CTX_free(tls);
  RawClient plainClient(plainPort);
  ASSERT_TRUE(plainClient.send(get("/")));
  EXPECT_EQ(bodyOf(plainClient.readReply()), "plain");
  TlsClient tlsClient;
  EXPECT_EQ(bodyOf(tlsClient.exchange(securePort, get("/", "Connection: close\r\n"))), "tls");
}

// ---------------------------------------------------------------------------------------------
// Shutdown and close

TEST(ServerShutdown, LetsTheActiveRequestFinishAndClosesIdleConnections) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer server([&](ResponseWriter& response, Request& request) {
    if (request.path == "/slow") {
      started.set_value();
      released.wait();
    }
    response.write("done " + request.path);
  });
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send(get("/quick")));
  ASSERT_EQ(statusOf(idle.readReply()), 200);
  RawClient active(server.port());
  ASSERT_TRUE(active.send(get("/slow")));
  started.get_future().wait();

  auto waited = std::async(std::launch::async, [&] { return server.server().wait(); });
  auto before = Clock::now();
  server.server().shutdown(Clock::now() + 3s);
  EXPECT_LT(Clock::now() - before, 500ms);
  ASSERT_EQ(waited.wait_for(1s), std::future_status::ready);
  auto status = waited.get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(core::ErrorKind::closed));
  EXPECT_EQ(status.error().message(), "http: Server closed");

  EXPECT_TRUE(idle.waitClosed(1000ms));
  RawClient late(server.port());
  EXPECT_FALSE(late.connected() && late.send(get("/")) && statusOf(late.readReply(300ms)) == 200);

  release.set_value();
  auto reply = active.readReply();
  EXPECT_EQ(bodyOf(reply), "done /slow");
  EXPECT_EQ(headerOf(reply, "Connection"), "close");
  EXPECT_TRUE(active.waitClosed());
}

TEST(ServerShutdown, DeadlineCancelsAndClosesWhatIsLeft) {
  std::promise<void> started;
  std::promise<std::optional<core::Error>> ended;
  TestServer server([&](ResponseWriter&, Request& request) {
    started.set_value();
    request.context.waitFor(10s);
    ended.set_value(request.context.err());
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  started.get_future().wait();
  server.server().shutdown(Clock::now() + 200ms);
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(result.get().has_value());
  EXPECT_TRUE(client.waitClosed(1000ms));
}

TEST(ServerShutdown, CloseIsIdempotentAndEndsBlockedHandlers) {
  std::promise<void> started;
  auto server = std::make_unique<TestServer>([&](ResponseWriter&, Request& request) {
    started.set_value();
    request.context.waitFor(30s);
  });
  RawClient client(server->port());
  ASSERT_TRUE(client.send(get("/")));
  started.get_future().wait();
  server->server().close();
  server->server().close();
  EXPECT_FALSE(server->server().wait());
  auto before = Clock::now();
  server.reset();  // joins the handler, whose context the close ended
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_TRUE(client.waitClosed(1000ms));
}

TEST(ServerShutdown, ServeAfterCloseIsRefused) {
  FunctionHandler handler([](ResponseWriter&, Request&) {});
  Server server(handler, fastLimits());
  server.close();
  auto listener = listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  auto status = server.serve(std::move(*listener));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(core::ErrorKind::closed));
}

}  // namespace
}  // namespace tavrin::http
