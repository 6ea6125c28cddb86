/*
 * Checks replies that outlive the call that took the request: finished on another thread, finished
 * on the spot, dropped unfinished, or held until the request's context ends. DeferringHandler
 * claims the path /later and passes the reply to the test's onDeferred; for other paths
 * serveDeferred returns false and serveHTTP answers. The bodies "worker" and "loop" therefore tell
 * which way a request went. RawClient sends the requests as raw text, several in one write where
 * the order of the replies matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "http_test_support.h"

namespace tavrin::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Answers on a worker with "worker", or takes the request on the event loop and lets the test
// decide what becomes of the reply.
class DeferringHandler : public Handler {
 public:
  // Must be set before a request for /later is deferred, since calling an empty std::function
  // throws.
  std::function<void(Request&, std::shared_ptr<DeferredReply>)> onDeferred;

  void serveHTTP(ResponseWriter& response, Request&) override { response.write("worker"); }
  bool serveDeferred(Request& request, const std::shared_ptr<DeferredReply>& reply) override {
    if (request.path != "/later") return false;
    onDeferred(request, reply);
    return true;
  }
};

std::string get(std::string_view path, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(DeferredReply, FinishedFromAnotherThreadWhileTheConnectionCarriesOn) {
  const std::string body(10000, 'z');  // more than the server buffers before sending
  DeferringHandler handler;
  std::vector<std::thread> finishers;
  std::mutex mu;
  handler.onDeferred = [&](Request&, std::shared_ptr<DeferredReply> reply) {
    std::lock_guard lock(mu);
    // The copied pointer keeps the reply alive after the handler returns; `body` is only borrowed,
    // which holds because the threads are joined before it goes out of scope.
    finishers.emplace_back([reply, &body] {
      std::this_thread::sleep_for(50ms);
      reply->response().header().set("X-Later", "yes");
      reply->response().write(body);
      reply->finish();
      reply->finish();  // only the first counts
    });
  };
  {
    TestServer server(handler);
    RawClient client(server.port());
    // /now could be answered at once while the first /later still sleeps its 50 ms, yet its reply
    // must come second.
    ASSERT_TRUE(client.send(get("/later") + get("/now") + get("/later", "HEAD")));
    auto later = client.readReply();
    EXPECT_EQ(statusOf(later), 200);
    EXPECT_EQ(headerOf(later, "X-Later"), "yes");
    EXPECT_EQ(headerOf(later, "Content-Length"), "10000");
    EXPECT_EQ(bodyOf(later), body);
    EXPECT_EQ(bodyOf(client.readReply()), "worker");
    // A HEAD reply announces 10000 bytes and carries none; without `headOnly` readReply would wait
    // for them until its limit.
    auto head = client.readReply(3000ms, true);
    EXPECT_EQ(headerOf(head, "Content-Length"), "10000");
    EXPECT_EQ(bodyOf(head), "");
  }
  for (auto& finisher : finishers) finisher.join();
}

TEST(DeferredReply, ARequestWithABodyGoesToAWorker) {
  DeferringHandler handler;
  handler.onDeferred = [](Request&, std::shared_ptr<DeferredReply> reply) {
    reply->response().write("loop");
    reply->finish();
  };
  TestServer server(handler);
  RawClient client(server.port());
  // Both requests name /later; had the POST reached onDeferred, its reply would read "loop" too.
  ASSERT_TRUE(client.send("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get("/later")));
  EXPECT_EQ(bodyOf(client.readReply()), "worker");
  EXPECT_EQ(bodyOf(client.readReply()), "loop");
}

TEST(DeferredReply, DroppedUnfinishedClosesTheConnectionWithoutAReply) {
  DeferringHandler handler;
  // No copy of the pointer is kept here, so the reply goes without finish() and its text must not
  // reach the client.
  handler.onDeferred = [](Request&, std::shared_ptr<DeferredReply> reply) { reply->response().write("never sent"); };
  TestServer server(handler);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/later")));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.received(), "");
}

// A reply held until its request's context ends: the client leaving or the server closing ends
// it, and the server's end does not wait for anything else.
TEST(DeferredReply, TheContextEndsWhenTheClientLeavesOrTheServerCloses) {
  for (bool clientLeaves : {true, false}) {
    DeferringHandler handler;
    std::promise<void> taken;
    std::promise<void> ended;
    std::mutex mu;
    core::CallbackHandle watch;
    handler.onDeferred = [&](Request& request, std::shared_ptr<DeferredReply> reply) {
      {
        std::lock_guard lock(mu);
        // The callback's copy of the pointer is the test's only hold on the reply once the handler
        // returns.
        watch = request.context.onDone([reply, &ended] {
          reply->finish();
          ended.set_value();
        });
      }
      taken.set_value();
    };
    auto server = std::make_unique<TestServer>(handler);
    RawClient client(server->port());
    ASSERT_TRUE(client.send(get("/later")));
    // Waits until the callback is registered, so that the close below meets a reply already held.
    ASSERT_EQ(taken.get_future().wait_for(3s), std::future_status::ready);
    // The clock runs until the server is destroyed, so the 2 s bound its teardown as well.
    auto before = std::chrono::steady_clock::now();
    if (clientLeaves) {
      client.close();
    } else {
      server->server().close();
    }
    EXPECT_EQ(ended.get_future().wait_for(2s), std::future_status::ready) << "client leaves: " << clientLeaves;
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  }
}

}  // namespace
}  // namespace tavrin::http
