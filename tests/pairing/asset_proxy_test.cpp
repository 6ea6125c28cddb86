/*
 * Checks the proxy that fetches the mobile web app's files from its site and hands them to a phone
 * while a pairing session is alive. The pure rules on paths, editions, sizes and media types come
 * first. Then requests made up as a phone would send them go through the proxy to a fake site on
 * loopback, whose record shows what was fetched and that refused requests fetched nothing. The
 * last part tests the budget for asset bytes alone, through the proxy, and by measuring a separate
 * process under load. Tests that block in a fetch or in the budget use a second thread to move
 * things on.
 */
#include "pairing/asset_proxy.h"

#include <gtest/gtest.h>
#include <tavrin/build_config.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/recorder.h"
#include "http/server.h"
#include "pairing/manager_fixture.h"

namespace tavrin::pairing {
namespace {

using testing::kStart;

const std::string kScriptPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; base-uri 'none'; object-src 'none'";
const std::string kDefaultPolicy = "default-src 'none'";

// The two build origins extend `connect-src`, so the blank that ends the literal before them
// matters. Tests compare the whole header text, so a changed order or blank in the proxy's policy
// fails them.
std::string htmlPolicy() {
  return std::string(
             "default-src 'none'; base-uri 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
             "'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self' ") +
         build::webOrigin + " " + build::terrainOrigin +
         "; worker-src 'self' blob:; frame-ancestors 'none'; form-action 'none'";
}

// ---------------------------------------------------------------------------------------------
// Path, limit and type rules

TEST(PairingAssetUpstream, MapsCleanEditionPathsOntoTheSite) {
  const std::string base = "https://tavrin.app/mobile/";
  struct Case {
    std::string path;
    std::string upstream;
  };
  // The paths are already decoded, so a "?", "#" or "%" in them belongs to a file name and must be
  // encoded again: "a b?#.js" becomes "a%20b%3F%23.js". Left bare, the "?" would start a query.
  // The edition's root gains its final slash, while a deeper folder loses it.
  const Case cases[] = {
      {"/mobile/Standard/", "https://tavrin.app/mobile/Standard/"},
      {"/mobile/Standard", "https://tavrin.app/mobile/Standard/"},
      {"/mobile/Enhanced/app.js", "https://tavrin.app/mobile/Enhanced/app.js"},
      {"/mobile/Standard/assets/", "https://tavrin.app/mobile/Standard/assets"},
      {"/mobile/Standard/a b?#.js", "https://tavrin.app/mobile/Standard/a%20b%3F%23.js"},
      {"/mobile/Standard/100%.css", "https://tavrin.app/mobile/Standard/100%25.css"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairingAssetUpstream(c.path, base), c.upstream) << c.path;
  }
}

TEST(PairingAssetUpstream, RefusesUncleanAndForeignPaths) {
  const std::string base = "https://tavrin.app/mobile/";
  // A path that cleaning would change is refused, not repaired, and so are backslashes, NUL bytes
  // and editions in the wrong case. The NUL case gives its length, 17 + 3 + 1 + 3 = 24, because a
  // plain literal would stop at "/mobile/Standard/app", which is a clean path.
  const std::string refused[] = {
      "",
      "/",
      "/mobile/",
      "/mobile/standard/",
      "/mobile/Standardx/app.js",
      "/mobile/Standard//app.js",
      "/mobile/Standard/./app.js",
      "/mobile/Standard/../Enhanced/app.js",
      "/mobile/Standard/assets/..",
      "/mobile/Standard/..",
      "/mobile/Standard//",
      "/mobile/Standard/app.js/.",
      "mobile/Standard/app.js",
      "/mobile/Standard\\app.js",
      "/mobile/Standard/..\\..\\secret",
      std::string("/mobile/Standard/app\0.js", 24),
      "/other/mobile/Standard/",
  };
  for (const auto& path : refused) {
    EXPECT_EQ(pairingAssetUpstream(path, base), std::nullopt) << path;
  }
}

TEST(PairingAssetUpstream, UsesOnlyTheBaseSchemeAndHostWhenTheBaseFollowsItsRules) {
  struct Case {
    std::string base;
    std::string path;
    std::optional<std::string> upstream;
  };
  // The request's path is used whole and is not appended to the base's path, which only limits it:
  // a base ending in "/mobile/Enhanced/" refuses Standard files, and one at "/" or "/other/"
  // refuses all of these. User information, an empty host or a scheme other than http and https
  // makes the base unusable.
  const Case cases[] = {
      {"http://127.0.0.1:9000/mobile/", "/mobile/Standard/a.js", "http://127.0.0.1:9000/mobile/Standard/a.js"},
      {"HTTPS://tavrin.app/mobile", "/mobile/Standard/a.js", "https://tavrin.app/mobile/Standard/a.js"},
      {"https://tavrin.app/mobile/Enhanced/", "/mobile/Enhanced/a.js", "https://tavrin.app/mobile/Enhanced/a.js"},
      {"https://tavrin.app/mobile/Enhanced/", "/mobile/Standard/a.js", std::nullopt},
      {"https://tavrin.app/other/", "/mobile/Standard/a.js", std::nullopt},
      {"https://tavrin.app/", "/mobile/Standard/a.js", std::nullopt},
      {"ftp://tavrin.app/mobile/", "/mobile/Standard/a.js", std::nullopt},
      {"https://user@tavrin.app/mobile/", "/mobile/Standard/a.js", std::nullopt},
      {"https:///mobile/", "/mobile/Standard/a.js", std::nullopt},
      {"/mobile/", "/mobile/Standard/a.js", std::nullopt},
      {"not a url", "/mobile/Standard/a.js", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairingAssetUpstream(c.path, c.base), c.upstream) << c.base << " " << c.path;
  }
}

TEST(PairingAssetEdition, NamesTheEditionOfTheCleanedPath) {
  // The edition is taken after cleaning, so "/mobile/Standard/../Enhanced/x" belongs to Enhanced
  // although `pairingAssetUpstream` refuses such a path. That lets the proxy check the session
  // first and answer 404 for an unclean path only when its edition is live.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/mobile/Standard", "Standard"},
      {"/mobile/Enhanced/", "Enhanced"},
      {"/mobile/Enhanced/js/app.js", "Enhanced"},
      {"/mobile/Standard//app.js", "Standard"},
      {"/mobile/Standard/../Enhanced/x", "Enhanced"},
      {"/mobile/standard/", std::nullopt},
      {"/mobile/StandardX", std::nullopt},
      {"/mobile", std::nullopt},
  };
  for (const auto& [path, edition] : cases) {
    EXPECT_EQ(pairingAssetEdition(path), edition) << path;
  }
}

TEST(PairingAssetLimit, PagesGetHalfAMebibyteAndFilesEight) {
  // A page is a path whose last part has no extension or ends in ".html" in any case. The dot in
  // "/v1.2/start" sits in a folder name and does not count, while "page.htm" is treated as a file.
  const std::pair<std::string, std::size_t> cases[] = {
      {"/mobile/Standard/", 524288},         {"/mobile/Standard", 524288},
      {"/mobile/Standard/index.html", 524288}, {"/mobile/Standard/INDEX.HTML", 524288},
      {"/mobile/Standard/v1.2/start", 524288}, {"/mobile/Standard/app.js", 8388608},
      {"/mobile/Standard/app.wasm", 8388608}, {"/mobile/Standard/page.htm", 8388608},
  };
  for (const auto& [path, limit] : cases) {
    EXPECT_EQ(pairingAssetLimit(path), limit) << path;
  }
}

TEST(PairingAssetTypeAllowed, AcceptsOnlyTheListedMediaTypes) {
  // The value is cut at the ";", trimmed and compared without regard to case. The whole type must
  // match, as "text/html-sandboxed" shows, and a missing type passes.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"text/html; charset=utf-8", true},
      {"  TEXT/JavaScript ; charset=utf-8", true},
      {"application/wasm", true},
      {"application/octet-stream", true},
      {"image/svg+xml", true},
      {"image/png", true},
      {"text/css", true},
      {"application/json", true},
      {"image/jpeg", false},
      {"text/xml", false},
      {"application/x-javascript", false},
      {"text/html-sandboxed", false},
  };
  for (const auto& [value, allowed] : cases) {
    EXPECT_EQ(pairingAssetTypeAllowed(value), allowed) << value;
  }
}

// ---------------------------------------------------------------------------------------------
// The proxy against a fake site on loopback

struct SiteReply {
  // Tests fill these fields by position, as in {200, headers, "late", true}, so their order
  // matters.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hold = false;  // wait for `release` before answering
};

struct SiteRequest {
  std::string method;
  std::string target;
  http::Headers headers;
};

// The web app's site: fixed replies by path, every request recorded.
class FakeSite {
 public:
  // The handler uses members declared after `server_`. This works because no request can arrive
  // before `serve` in the constructor's body, when all of them exist.
  FakeSite() : handler_([this](http::ResponseWriter& response, http::Request& request) { serve(response, request); }),
               server_(handler_, http::ServerLimits{}) {
    auto listener = http::listenTCP("127.0.0.1", "0");
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port();
    EXPECT_TRUE(server_.serve(std::move(*listener)).has_value());
  }
  // The order matters. A held handler waits without a time limit, so it is released before the
  // server closes. The server is closed here because the mutex, the maps and the condition
  // variable are declared after it and would be destroyed while handlers could still use them.
  ~FakeSite() {
    release();
    server_.close();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mobile/"; }
  void reply(const std::string& path, SiteReply reply) {
    std::lock_guard lock(mu_);
    // A second reply for the same path replaces the first, which lets a table of cases reuse one
    // file name.
    replies_[path] = std::move(reply);
  }
  std::vector<SiteRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until a held request has arrived.
  void awaitHeld() {
    std::unique_lock lock(mu_);
    // `held_` is not lowered again, so once a request has been held, later calls return at once.
    heldChanged_.wait(lock, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Stays set for the rest of the site's life: replies marked `hold` that are asked for later go
    // out without waiting.
    released_ = true;
    heldChanged_.notify_all();
  }

 private:
  void serve(http::ResponseWriter& response, http::Request& request) {
    // Paths without a fixed reply get this 404.
    SiteReply reply{404, {}, "missing\n"};
    {
      // The request is recorded before any hold, so a waiting one already counts in `requests()`.
      // The reply is copied out, so the lock is not kept while the answer is written.
      std::lock_guard lock(mu_);
      requests_.push_back({request.method, request.target, request.headers});
      // Looked up by `path`, which has no query, while the record above keeps the full `target`.
      if (auto found = replies_.find(request.path); found != replies_.end()) reply = found->second;
    }
    if (reply.hold) {
      std::unique_lock lock(mu_);
      ++held_;
      heldChanged_.notify_all();
      // The wait gives up the mutex, so the test can still call `reply`, `requests` and `release`
      // meanwhile.
      heldChanged_.wait(lock, [this] { return released_; });
    }
    for (const auto& [name, value] : reply.headers) response.header().add(name, value);
    response.writeHeader(reply.status);
    response.write(reply.body);
  }

  http::FunctionHandler handler_;
  http::Server server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, SiteReply> replies_;
  std::vector<SiteRequest> requests_;
  // Signals both ways: to the test that a request is held, and to the handlers that they may go
  // on. Hence `notify_all` at both places.
  std::condition_variable heldChanged_;
  int held_ = 0;
  bool released_ = false;
};

class AssetProxyTest : public testing::ManagerFixture {
 protected:
  // The clock given to the proxy reads `now_` at each call, so a test moves the proxy's time by
  // assigning to `now_`.
  AssetProxyTest() : proxy_(manager_, site_.base(), [this] { return now_; }) {}

  // A failed ASSERT here leaves only this helper; the test itself goes on with the failure
  // recorded.
  void startSession(std::string_view edition) { ASSERT_TRUE(start(edition, now_).has_value()); }

  // A request as it arrives through the plain pairing listener from a phone.
  http::Request phoneRequest(const std::string& method, const std::string& target, http::Headers headers = {}) {
    auto request = http::makeRequest(method, target, std::move(headers));
    request.peerAddress = "192.168.1.30:50123";
    request.localAddress = "192.168.1.20:" + std::to_string(manager_.port());
    request.host = "192.168.1.20:" + std::to_string(manager_.port());
    return request;
  }

  http::ResponseRecorder get(const std::string& target, http::Headers headers = {}) {
    return serve("GET", target, std::move(headers));
  }
  http::ResponseRecorder serve(const std::string& method, const std::string& target, http::Headers headers = {}) {
    http::ResponseRecorder recorder(method == "HEAD");
    auto request = phoneRequest(method, target, std::move(headers));
    proxy_.serveMobileAppAsset(recorder, request);
    return recorder;
  }

  // `proxy_` is built from `site_.base()` and its clock reads `now_`, so both are declared before
  // it.
  FakeSite site_;
  core::SystemTime now_ = kStart;
  MobileAppAssetProxy proxy_;
};

TEST_F(AssetProxyTest, ServesOnlyWhileALiveSessionOfThePathsEditionExists) {
  site_.reply("/mobile/Standard/app.js", {200, {{"Content-Type", "text/javascript"}}, "app"});
  site_.reply("/mobile/Enhanced/app.js", {200, {{"Content-Type", "text/javascript"}}, "app"});

  // The site has this file, so the 401 comes from the missing session and not from a failed fetch.
  auto none = get("/mobile/Standard/app.js");
  EXPECT_EQ(none.status(), 401);
  EXPECT_EQ(none.body(), "mobile pairing unavailable\n");

  startSession("Standard");
  EXPECT_EQ(get("/mobile/Standard/app.js").status(), 200);
  auto otherEdition = get("/mobile/Enhanced/app.js");
  EXPECT_EQ(otherEdition.status(), 401);
  EXPECT_EQ(otherEdition.body(), "mobile pairing unavailable\n");

  // The session began at `kStart`, so this is exactly eight hours later: the end instant itself is
  // already outside the session.
  now_ = kStart + std::chrono::hours(8);  // the session's last instant has passed
  EXPECT_EQ(get("/mobile/Standard/app.js").status(), 401);
  // Only the one admitted request reached the site.
  EXPECT_EQ(site_.requests().size(), 1u);
}

TEST_F(AssetProxyTest, FetchesTheAppRootAsAPageWithFixedRequestsOnly) {
  startSession("Standard");
  site_.reply("/mobile/Standard/",
              {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Set-Cookie", "a=b"}, {"X-Site", "1"}}, "<html>"});
  site_.reply("/mobile/Standard/app.js", {200, {{"Content-Type", "text/javascript"}}, "js"});

  // None of these may reach the site, and of the site's own headers only the type may reach the
  // phone. "Accept" is replaced for the app root and dropped for other files.
  http::Headers phoneHeaders;
  phoneHeaders.set("Accept", "application/x-phone");
  phoneHeaders.set("Cookie", "session=1");
  phoneHeaders.set("X-Tavrin-Mobile-Pairing", "token");
  phoneHeaders.set("Referer", "http://192.168.1.20/");
  // Both spellings must lead to the same upstream request, "/mobile/Standard/", and the same page
  // policy.
  for (const std::string target : {"/mobile/Standard/", "/mobile/Standard"}) {
    auto reply = get(target, phoneHeaders);
    EXPECT_EQ(reply.status(), 200) << target;
    EXPECT_EQ(reply.body(), "<html>");
    EXPECT_EQ(reply.headers().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.headers().get("Content-Security-Policy"), htmlPolicy());
    EXPECT_EQ(reply.headers().get("Cache-Control"), "no-store");
    EXPECT_EQ(reply.headers().get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(reply.headers().get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(reply.headers().has("Set-Cookie"));
    EXPECT_FALSE(reply.headers().has("X-Site"));
  }
  EXPECT_EQ(get("/mobile/Standard/app.js", phoneHeaders).status(), 200);

  auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests 0 and 1 are the two spellings of the root, and request 2 is the script.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, i < 2 ? "/mobile/Standard/" : "/mobile/Standard/app.js");
    // The app root asks for HTML; other files go out with no "Accept" at all.
    if (i < 2) {
      EXPECT_EQ(requests[i].headers.get("Accept"), "text/html");
    } else {
      EXPECT_FALSE(requests[i].headers.has("Accept"));
    }
    for (const char* forwarded : {"Cookie", "X-Tavrin-Mobile-Pairing", "Referer"}) {
      EXPECT_FALSE(requests[i].headers.has(forwarded)) << forwarded;
    }
  }
}

TEST_F(AssetProxyTest, SetsTypeAndPolicyByExtensionAndMediaType) {
  startSession("Enhanced");
  struct Case {
    std::string file;
    std::string upstreamType;  // "" for none
    std::string type;          // "" for none
    std::string policy;
  };
  // A ".wasm" name fixes the type, whatever the site says or leaves out; other types pass through
  // as sent. The script policy follows from a ".js" name or a JavaScript type, but an HTML type
  // wins over the name, as "odd.js" shows. Both the name and the type are compared without regard
  // to case.
  const Case cases[] = {
      {"engine.wasm", "application/octet-stream", "application/wasm", kDefaultPolicy},
      {"ENGINE.WASM", "", "application/wasm", kDefaultPolicy},
      {"app.js", "text/javascript; charset=utf-8", "text/javascript; charset=utf-8", kScriptPolicy},
      {"app.JS", "application/octet-stream", "application/octet-stream", kScriptPolicy},
      {"worker", "application/javascript", "application/javascript", kScriptPolicy},
      {"style.css", "text/css", "text/css", kDefaultPolicy},
      {"data.json", "", "", kDefaultPolicy},
      {"about.html", "text/html", "text/html", htmlPolicy()},
      {"odd.js", "Text/HTML", "Text/HTML", htmlPolicy()},
  };
  for (const auto& c : cases) {
    SiteReply reply{200, {}, "body of " + c.file};
    // With no type in the case, the site sends no Content-Type header at all, rather than an empty
    // one.
    if (!c.upstreamType.empty()) reply.headers.push_back({"Content-Type", c.upstreamType});
    site_.reply("/mobile/Enhanced/" + c.file, reply);
    auto answer = get("/mobile/Enhanced/" + c.file);
    EXPECT_EQ(answer.status(), 200) << c.file;
    EXPECT_EQ(answer.body(), "body of " + c.file);
    EXPECT_EQ(answer.headers().get("Content-Type"), c.type) << c.file;
    EXPECT_EQ(answer.headers().get("Content-Security-Policy"), c.policy) << c.file;
    EXPECT_EQ(answer.headers().get("Cache-Control"), "no-store");
  }
}

TEST_F(AssetProxyTest, EnforcesTheSizeLimitsAtTheirEdges) {
  startSession("Standard");
  struct Case {
    std::string file;
    std::size_t size;
    int status;
  };
  // The limit itself is still allowed and one byte more is refused. Each file is sent as
  // "text/html", so the 8 MiB that pass for "app.wasm" show that the limit goes by the path and
  // not by the media type.
  const Case cases[] = {
      {"index.html", 524288, 200},
      {"index.html", 524289, 502},
      {"", 524289, 502},  // the app root is a page
      {"app.wasm", 8388608, 200},
      {"app.wasm", 8388609, 502},
  };
  for (const auto& c : cases) {
    site_.reply("/mobile/Standard/" + c.file, {200, {{"Content-Type", "text/html"}}, std::string(c.size, 'x')});
    auto answer = get("/mobile/Standard/" + c.file);
    EXPECT_EQ(answer.status(), c.status) << c.file << " " << c.size;
    if (c.status == 200) {
      EXPECT_EQ(answer.body().size(), c.size);
    } else {
      EXPECT_EQ(answer.body(), "mobile app rejected\n");
    }
  }
}

TEST_F(AssetProxyTest, RefusesUnlistedTypesAndEveryStatusButOK) {
  startSession("Standard");
  struct Case {
    SiteReply upstream;
    std::string message;
  };
  // A 200 of an unlisted type is "rejected"; a status other than 200 is "unavailable", even 204,
  // which is a success in HTTP.
  const Case cases[] = {
      {{200, {{"Content-Type", "image/jpeg"}}, "jpeg"}, "mobile app rejected\n"},
      {{301, {{"Location", "https://elsewhere.example/x.js"}}, ""}, "mobile app unavailable\n"},
      {{302, {{"Location", "/mobile/Standard/other.js"}}, ""}, "mobile app unavailable\n"},
      {{404, {{"Content-Type", "text/plain"}}, "gone"}, "mobile app unavailable\n"},
      {{204, {}, ""}, "mobile app unavailable\n"},
  };
  // The 302 points at this working file, so a proxy that followed redirects would answer 200, and
  // the site's record would show the second path.
  site_.reply("/mobile/Standard/other.js", {200, {{"Content-Type", "text/javascript"}}, "followed"});
  for (const auto& c : cases) {
    site_.reply("/mobile/Standard/x.js", c.upstream);
    auto answer = get("/mobile/Standard/x.js");
    EXPECT_EQ(answer.status(), 502) << c.upstream.status;
    EXPECT_EQ(answer.body(), c.message);
    EXPECT_EQ(answer.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers().get("Cache-Control"), "no-store");
  }
  // Neither redirect was followed: the site saw only the path that the phone asked for.
  for (const auto& request : site_.requests()) EXPECT_EQ(request.target, "/mobile/Standard/x.js");
}

TEST_F(AssetProxyTest, AnUnreachableSiteIsUnavailable) {
  startSession("Standard");
  // Binding a port and closing it again yields a number where a connection is refused.
  auto closed = http::listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(closed.has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string(closed->port()) + "/mobile/";
  closed->close();
  MobileAppAssetProxy proxy(manager_, base, [this] { return now_; });
  http::ResponseRecorder recorder;
  auto request = phoneRequest("GET", "/mobile/Standard/app.js");
  proxy.serveMobileAppAsset(recorder, request);
  EXPECT_EQ(recorder.status(), 502);
  EXPECT_EQ(recorder.body(), "mobile app unavailable\n");
}

TEST_F(AssetProxyTest, APhoneThatGoesAwayCancelsTheUpstreamFetch) {
  startSession("Standard");
  site_.reply("/mobile/Standard/slow.js", {200, {{"Content-Type", "text/javascript"}}, "late", true});
  core::CancelSource phone;
  // The phone leaves only once its request is held at the site, so the cancel meets a fetch in
  // progress and not one that has yet to start.
  std::thread leaver([&] {
    site_.awaitHeld();
    phone.cancel();
  });
  http::ResponseRecorder recorder;
  auto request = phoneRequest("GET", "/mobile/Standard/slow.js");
  request.context = phone.context();
  // Runs on the test's thread and returns while the site still holds its reply. `release` comes
  // after it, so only the cancel can have ended the fetch.
  proxy_.serveMobileAppAsset(recorder, request);
  leaver.join();
  site_.release();
  EXPECT_EQ(recorder.status(), 502);
  EXPECT_EQ(recorder.body(), "mobile app unavailable\n");
}

TEST_F(AssetProxyTest, HeadAnswersTheHeadersOfAFullFetchWithoutBody) {
  startSession("Standard");
  site_.reply("/mobile/Standard/app.js", {200, {{"Content-Type", "text/javascript"}}, "console.log(1)"});
  // The site is asked with GET for a HEAD as well, since the size and type checks need the real
  // reply. That is why the headers can equal those of the full answer.
  auto head = serve("HEAD", "/mobile/Standard/app.js");
  auto full = serve("GET", "/mobile/Standard/app.js");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers(), full.headers());
  auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");

  // The checks still run for HEAD.
  site_.reply("/mobile/Standard/photo.js", {200, {{"Content-Type", "image/jpeg"}}, "jpeg"});
  auto refused = serve("HEAD", "/mobile/Standard/photo.js");
  EXPECT_EQ(refused.status(), 502);
}

TEST_F(AssetProxyTest, UncleanPathsOfALiveEditionAreNotFound) {
  startSession("Standard");
  // The session for Standard is live, so these get past the 401. "%5C" decodes to a backslash,
  // which makes the path unclean. The site's empty record shows that the refusal comes before any
  // fetch.
  for (const std::string target :
       {"/mobile/Standard/x/../app.js", "/mobile/Standard//app.js", "/mobile/Standard/./app.js",
        "/mobile/Standard/a%5Cb.js"}) {
    auto answer = get(target);
    EXPECT_EQ(answer.status(), 404) << target;
    EXPECT_EQ(answer.body(), "not found\n");
  }
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(AssetProxyTest, OnlyGetAndHeadWithoutQueryOnAssetPathsArePublicAssets) {
  struct Case {
    std::string method;
    std::string target;
    bool asset;
  };
  // No session is started here: the question is only whether the request has the shape of an
  // asset. The path is judged after decoding, so "%2E" counts as "." and is refused, and the
  // method must match in case.
  const Case cases[] = {
      {"GET", "/mobile/Standard/app.js", true},
      {"HEAD", "/mobile/Enhanced/", true},
      {"GET", "/mobile/Standard", true},
      {"GET", "/mobile/Standard/app.js?", true},  // a bare "?" is no query
      {"GET", "/mobile/Standard/app.js?v=2", false},
      {"POST", "/mobile/Standard/app.js", false},
      {"OPTIONS", "/mobile/Standard/app.js", false},
      {"get", "/mobile/Standard/app.js", false},
      {"GET", "/mobile/standard/", false},
      {"GET", "/mobile/Standard/../Standard/app.js", false},
      {"GET", "/mobile/Standard/%2E/app.js", false},
      {"GET", "/healthz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy_.isPublicPairingAsset(phoneRequest(c.method, c.target)), c.asset) << c.method << " " << c.target;
  }
}

TEST_F(AssetProxyTest, TheRouterServesAssetsWithoutTokenAndGatesTheRest) {
  startSession("Standard");
  site_.reply("/mobile/Standard/app.js", {200, {{"Content-Type", "text/javascript"}}, "js"});
  gateway::OriginPolicy policy(build::webOrigin, manager_);
  gateway::RelaySlots slots;
  // The slots are filled before they are moved into the relay, which then asks the proxy which
  // requests are public assets.
  proxy_.plugInto(slots);
  gateway::Relay relay(policy, std::move(slots), [this] { return now_; });

  http::ResponseRecorder asset;
  auto assetRequest = phoneRequest("GET", "/mobile/Standard/app.js");
  relay.serveHTTP(asset, assetRequest);
  EXPECT_EQ(asset.status(), 200);
  EXPECT_EQ(asset.body(), "js");

  http::ResponseRecorder withQuery;
  // The query makes this no public asset, so the relay wants a token and answers 401. The site's
  // count stays at the one request from before.
  auto queryRequest = phoneRequest("GET", "/mobile/Standard/app.js?v=2");
  relay.serveHTTP(withQuery, queryRequest);
  EXPECT_EQ(withQuery.status(), 401);
  EXPECT_EQ(withQuery.body(), "mobile pairing unavailable\n");
  EXPECT_EQ(site_.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The bound on asset bytes held at once

using namespace std::chrono_literals;

// Ends by itself after `time`, so a test can see a blocked `reserve` give up without needing a
// second thread.
core::CancelSource endsIn(std::chrono::milliseconds time) { return core::withTimeout(core::Context(), time); }

TEST(AssetMemoryBudget, GrantsWhatFitsExactlyAndMakesTheNextByteWait) {
  AssetMemoryBudget budget(100);
  // Not cancelled in this test, so a reservation made with it can fail only by the budget's own
  // decision.
  core::CancelSource never;
  auto first = budget.reserve(60, never.context());
  auto second = budget.reserve(40, never.context());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(budget.held(), 100u);

  auto limit = endsIn(50ms);
  // 60 + 40 = 100 fills the budget, so this one byte has to wait. After 50 ms it must have left
  // the queue as well, which `waiting()` checks.
  EXPECT_FALSE(budget.reserve(1, limit.context()).has_value()) << "one byte over waits until its time is up";
  EXPECT_EQ(budget.held(), 100u);
  EXPECT_EQ(budget.waiting(), 0u);
  // Has to be refused at once. Its context does not end, so waiting for room that cannot come
  // would hang the test.
  EXPECT_FALSE(budget.reserve(101, never.context()).has_value()) << "more than the whole budget never fits";

  // Destroying a reservation returns its bytes: 100 - 60 = 40 stay held, and another 60 fit
  // exactly.
  first.reset();
  EXPECT_EQ(budget.held(), 40u);
  auto third = budget.reserve(60, never.context());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(budget.held(), 100u);
}

TEST(AssetMemoryBudget, ShrinkingAndReleasingLetWaitersIn) {
  AssetMemoryBudget budget(100);
  core::CancelSource never;
  auto whole = budget.reserve(100, never.context());
  ASSERT_TRUE(whole.has_value());
  // The lambda returns only whether it got room, so its reservation ends inside the thread. The
  // loop below waits until the request is queued, so that the shrink has a waiter to wake.
  auto waiter = std::async(std::launch::async, [&] { return budget.reserve(30, never.context()).has_value(); });
  while (budget.waiting() == 0) std::this_thread::yield();
  // Frees exactly the 30 bytes the waiter asked for.
  whole->shrinkTo(70);
  EXPECT_EQ(whole->size(), 70u);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(budget.held(), 70u) << "the waiter's room went back when its reservation ended";
  // A size above the present one is ignored; taking 20 more bytes here would pass by the queue.
  whole->shrinkTo(90);  // growing is no shrinking
  EXPECT_EQ(whole->size(), 70u);
  whole.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AssetMemoryBudget, WaitersAreServedInArrivalOrder) {
  AssetMemoryBudget budget(100);
  core::CancelSource never;
  auto held = budget.reserve(100, never.context());
  auto large = std::async(std::launch::async, [&] { return budget.reserve(80, never.context()).has_value(); });
  while (budget.waiting() == 0) std::this_thread::yield();
  held->shrinkTo(30);
  // 70 bytes are free: not enough for the large request, which came first; a small one that came
  // later does not overtake it.
  auto limit = endsIn(50ms);
  EXPECT_FALSE(budget.reserve(10, limit.context()).has_value());
  // Now all 100 bytes are free and the 80 at the head of the queue fit. `get` would block if
  // giving up the small request had disturbed the large one.
  held.reset();
  EXPECT_TRUE(large.get());
}

TEST(AssetMemoryBudget, AWaiterWhoseCallerLeavesGivesUp) {
  AssetMemoryBudget budget(10);
  core::CancelSource never;
  auto held = budget.reserve(10, never.context());
  core::CancelSource phone;
  auto waiter = std::async(std::launch::async, [&] { return budget.reserve(5, phone.context()).has_value(); });
  while (budget.waiting() == 0) std::this_thread::yield();
  // The cancel must wake the waiter, since no room is freed in this test. It then leaves the
  // queue, and the 10 held bytes stay as they were.
  phone.cancel();
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.held(), 10u);
}

class BoundedAssetProxyTest : public AssetProxyTest {
 protected:
  // Declared before `bounded_`, which takes its own share of this budget. Assigning a new budget
  // to `memory_` later does not change the one that `bounded_` uses.
  std::shared_ptr<AssetMemoryBudget> memory_ = std::make_shared<AssetMemoryBudget>();
  // The short limit covers the wait for room as well as the fetch, so cases that must time out
  // take about 300 ms.
  MobileAppAssetProxy bounded_{manager_, site_.base(), [this] { return now_; }, {300ms, memory_}};

  http::ResponseRecorder boundedGet(const std::string& target) {
    http::ResponseRecorder recorder;
    auto request = phoneRequest("GET", target);
    bounded_.serveMobileAppAsset(recorder, request);
    return recorder;
  }
};

TEST_F(BoundedAssetProxyTest, ARequestWaitsForRoomWithinItsTimeLimit) {
  startSession("Standard");
  site_.reply("/mobile/Standard/index.html", {200, {{"Content-Type", "text/html"}}, "<html>"});
  core::CancelSource never;
  struct Case {
    std::size_t othersHold;  // held by requests in progress
    int status;
    std::string body;
  };
  // A page reserves its whole limit before the fetch, although this one is only six bytes long. In
  // the first case just that much is free. In the second one byte is missing, so the request waits
  // 300 ms and fails.
  const Case cases[] = {
      {kAssetMemoryBudget - kPairingPageAssetLimit, 200, "<html>"},  // the page's limit fits exactly
      {kAssetMemoryBudget - kPairingPageAssetLimit + 1, 502, "mobile app unavailable\n"},  // one byte over
  };
  for (const auto& c : cases) {
    // Ends with each round, so the next case starts from an empty budget.
    auto others = memory_->reserve(c.othersHold, never.context());
    ASSERT_TRUE(others.has_value());
    auto reply = boundedGet("/mobile/Standard/index.html");
    EXPECT_EQ(reply.status(), c.status) << c.othersHold;
    EXPECT_EQ(reply.body(), c.body) << c.othersHold;
    EXPECT_EQ(memory_->held(), c.othersHold) << "the request gave its room back";
  }
  EXPECT_EQ(site_.requests().size(), 1u) << "a request without room never reached the site";
}

TEST_F(BoundedAssetProxyTest, ADeclaredLengthGivesBackTheRestAtOnce) {
  startSession("Standard");
  // Two 8 MiB files fill the budget; while they are held at the site, a small file of declared
  // length takes only its own size and a page still finds room.
  memory_ = std::make_shared<AssetMemoryBudget>(kPairingFileAssetLimit + kPairingPageAssetLimit);
  // A proxy of its own, because `bounded_` still has the earlier budget. Its longer limit keeps
  // the held request from timing out before the release.
  MobileAppAssetProxy proxy(manager_, site_.base(), [this] { return now_; }, {5s, memory_});
  site_.reply("/mobile/Standard/small.js", {200, {{"Content-Type", "text/javascript"}}, "small", true});
  site_.reply("/mobile/Standard/index.html", {200, {{"Content-Type", "text/html"}}, "<html>"});
  // On its own thread, since the call blocks until the site is released.
  auto held = std::async(std::launch::async, [&] {
    http::ResponseRecorder recorder;
    auto request = phoneRequest("GET", "/mobile/Standard/small.js");
    proxy.serveMobileAppAsset(recorder, request);
    return recorder.body();
  });
  site_.awaitHeld();
  // The site holds the request before it sends any header, so the proxy cannot know yet that only
  // five bytes will come.
  EXPECT_EQ(memory_->held(), kPairingFileAssetLimit) << "the file's limit, until its length is known";
  site_.release();
  // `get` waits for the end of the small request, so its room is back before the page asks for its
  // own.
  EXPECT_EQ(held.get(), "small");
  http::ResponseRecorder page;
  auto request = phoneRequest("GET", "/mobile/Standard/index.html");
  proxy.serveMobileAppAsset(page, request);
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(memory_->held(), 0u);
}

TEST_F(BoundedAssetProxyTest, EveryWayOutGivesTheRoomBack) {
  startSession("Standard");
  site_.reply("/mobile/Standard/ok.js", {200, {{"Content-Type", "text/javascript"}}, "js"});
  // One byte over the page limit, so the refusal comes while the body is being taken in.
  site_.reply("/mobile/Standard/big.html", {200, {{"Content-Type", "text/html"}}, std::string(kPairingPageAssetLimit + 1, 'x')});
  site_.reply("/mobile/Standard/photo.js", {200, {{"Content-Type", "image/jpeg"}}, "jpeg"});
  site_.reply("/mobile/Standard/moved.js", {302, {{"Location", "/elsewhere"}}, ""});
  site_.reply("/mobile/Standard/slow.js", {200, {{"Content-Type", "text/javascript"}}, "late", true});
  // These leave at different stages: after a full reply, on size, type or status, by timeout, and
  // before any fetch for the unclean path and the edition without a session.
  const std::pair<std::string, int> cases[] = {
      {"/mobile/Standard/ok.js", 200},    {"/mobile/Standard/big.html", 502}, {"/mobile/Standard/photo.js", 502},
      {"/mobile/Standard/moved.js", 502}, {"/mobile/Standard/slow.js", 502},  // times out at the site
      {"/mobile/Standard//ok.js", 404},   {"/mobile/Enhanced/ok.js", 401},
  };
  for (const auto& [target, status] : cases) {
    EXPECT_EQ(boundedGet(target).status(), status) << target;
    // Checked after each case, so room that was not returned shows up at the request that kept it.
    EXPECT_EQ(memory_->held(), 0u) << target;
  }
  site_.release();
}

// ---------------------------------------------------------------------------------------------
// 48 phones asking for an 8 MiB file at once

constexpr std::size_t kLargeAsset = 8 * 1024 * 1024;
// Held whole and all at once, the files would take 48 * 8 = 384 MiB, four times the 96 MiB of
// growth allowed below. The bound can hold only if requests wait for each other.
constexpr int kConcurrentPhones = 48;
constexpr std::size_t kAllowedGrowth = 96 * 1024 * 1024;

// GCC announces its sanitizers by macros and Clang by `__has_feature`. The second test is nested
// because a compiler without `__has_feature` could not parse it as part of one condition.
bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

// A byte of the large file, so that a reply can be checked without keeping it.
char largeAssetByte(std::size_t at) { return static_cast<char>('a' + at % 23); }

// "VmHWM" or "VmRSS" of this process, in bytes.
std::size_t residentBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line reads like "VmHWM:   2048 kB": `stoull` skips the blanks and stops at the unit, and
    // 2048 * 1024 gives 2097152 bytes. A field that is not found gives 0.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Sets the kernel's high-water mark of resident memory back to the current resident size.
bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Without the flush the "5" would still sit in the stream's buffer, and `good` would report
  // success before the kernel had seen the write.
  clear.flush();
  return clear.good();
}

// GETs `target` from 127.0.0.1:`port` and counts the body bytes that match `expected`, reading
// in small pieces; -1 when the exchange fails or a byte differs.
long long fetchAndCheck(int port, const std::string& target, std::string_view expected) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 150 s, longer than the proxy's two minutes in this scenario, so the proxy's own limit ends a
  // stuck request first.
  timeval timeout{150, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // HTTP/1.0, so that the body comes unframed until the server closes.
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  long long matched = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string head;
    // The clients share the measured process, so they must stay small themselves: 48 buffers of 64
    // KiB come to 3 MiB.
    char buffer[65536];
    std::size_t at = 0;
    bool inBody = false;
    bool intact = true;
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::string_view piece(buffer, static_cast<std::size_t>(n));
      if (!inBody) {
        // The blank line may be split between two reads, so the pieces are collected until it is
        // found. Body bytes that came along with it are then checked from `head`, which is not
        // changed after that.
        head.append(piece);
        auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        intact = head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200");
        piece = std::string_view(head).substr(end + 4);
        inBody = true;
      }
      // The length is compared first, so `substr` stays in range. Once `at` has passed the end,
      // `intact` is already false and the unsigned subtraction is not evaluated.
      intact = intact && piece.size() <= expected.size() - at && expected.substr(at, piece.size()) == piece;
      at += piece.size();
    }
    // A body that stops early but matches so far gives its shorter count, not -1, so callers
    // compare the result with the full size.
    matched = inBody && intact ? static_cast<long long>(at) : -1;
    if (matched < 0) std::fprintf(stderr, "reply: %.200s\n", head.c_str());
  }
  ::close(fd);
  return matched;
}

// Serves the large file from one buffer, so the site itself holds it once.
struct LargeFileSite {
  LargeFileSite()
      : file(kLargeAsset, '\0'),
        handler([this](http::ResponseWriter& response, http::Request&) {
          response.header().set("Content-Type", "application/wasm");
          response.header().set("Content-Length", std::to_string(file.size()));
          response.write(file);
        }),
        server(handler, http::ServerLimits{}) {
    // The pattern repeats after 23 bytes, which shares no factor with usual block sizes. A piece
    // shifted by 65536 bytes is off by 9 in the pattern and does not match.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = largeAssetByte(i);
    auto listener = http::listenTCP("127.0.0.1", "0");
    // Without a listener the port stays 0. Fetches through the proxy then fail, and the run ends
    // with a nonzero code.
    port = listener ? listener->port() : 0;
    if (listener) (void)server.serve(std::move(*listener));
  }
  std::string file;
  http::FunctionHandler handler;
  http::Server server;
  int port = 0;
};

// A manager whose listeners bind loopback, with a waiting Standard session.
struct StandardSession {
  StandardSession() {
    auto started = manager.startEdition(handler, std::chrono::system_clock::now(), kStandardEdition, false);
    // The scenario's exit codes tell where it stopped: 2 without a session, 3 without the phones'
    // listener, 4 when the peak cannot be reset, and 1 when a file or the growth was wrong.
    if (!started) std::_Exit(2);
  }
  // Declared before the manager, which is started with it and so must be destroyed first.
  http::FunctionHandler handler{[](http::ResponseWriter& response, http::Request&) { response.write("listener"); }};
  MobilePairingManager manager{
      [](std::string_view, std::string_view) { return http::listenTCP("127.0.0.1", "0"); },
      [](int port, int tlsPort) -> core::Result<std::vector<MobileNetworkCandidate>> {
        // The address does not have to exist on this machine, since the scenario connects to
        // loopback only.
        return std::vector<MobileNetworkCandidate>{{"eth0", "192.168.1.20",
                                                    "http://192.168.1.20:" + std::to_string(port) + "/",
                                                    "https://192.168.1.20:" + std::to_string(tlsPort) + "/"}};
      }};
};

// The whole scenario, in a fresh process so that no earlier test's freed memory hides growth.
// Prints what it measured and exits 0 when every phone got the whole file and growth stayed
// under the bound (not measured under a sanitizer, whose own bookkeeping dominates).
[[noreturn]] void runConcurrentLargeAssets() {
  StandardSession pairing;
  LargeFileSite site;
  // The time limit is tested on its own; here a busy machine must not turn into failed requests.
  MobileAppAssetProxy proxy(pairing.manager, "http://127.0.0.1:" + std::to_string(site.port) + "/mobile/", {},
                            {std::chrono::minutes(2), nullptr});
  http::FunctionHandler phoneSide([&](http::ResponseWriter& response, http::Request& request) {
    proxy.serveMobileAppAsset(response, request);
  });
  http::Server listener(phoneSide, http::ServerLimits{});
  auto bound = http::listenTCP("127.0.0.1", "0");
  const int port = bound ? bound->port() : 0;
  if (!bound || !listener.serve(std::move(*bound))) std::_Exit(3);

  const std::string target = "/mobile/Standard/engine.wasm";
  // One full fetch first, so that memory which the first request sets up belongs to the baseline.
  // The peak is reset after it and read only then.
  bool ok = fetchAndCheck(port, target, site.file) == static_cast<long long>(kLargeAsset);  // warm up
  if (!resetPeakResident()) std::_Exit(4);
  const std::size_t before = residentBytes("VmHWM");
  std::vector<std::future<long long>> phones;
  // Lets the requests start together once all 48 threads are running; started one by one, the
  // early ones could finish before the late ones begin and keep the peak low.
  std::latch together(kConcurrentPhones);
  for (int i = 0; i < kConcurrentPhones; ++i) {
    phones.push_back(std::async(std::launch::async, [&] {
      together.arrive_and_wait();
      return fetchAndCheck(port, target, site.file);
    }));
  }
  int whole = 0;
  // Collecting the results waits for all the phones, so the peak below covers the whole run. The
  // mark only rises after the reset, so the subtraction does not go below zero.
  for (auto& phone : phones) whole += phone.get() == static_cast<long long>(kLargeAsset) ? 1 : 0;
  const std::size_t growth = residentBytes("VmHWM") - before;
  std::fprintf(stderr, "phones with the whole file: %d of %d; peak resident growth: %.1f MiB\n", whole,
               kConcurrentPhones, static_cast<double>(growth) / (1024 * 1024));
  ok = ok && whole == kConcurrentPhones && (underSanitizer() || growth < kAllowedGrowth);
  listener.close();
  std::fflush(stderr);
  // `_Exit` runs no destructors and flushes no streams, hence the explicit flush before it.
  std::_Exit(ok ? 0 : 1);
}

TEST(AssetProxyMemory, FortyEightConcurrentLargeFilesStayWithinTheBound) {
  // In this style the child starts the test program anew and runs just this test. A plain fork
  // would carry over the memory of earlier tests, and of their threads only the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, re-executed
  // Both must hold: exit code 0, which includes the growth check, and the measured line on the
  // child's stderr.
  EXPECT_EXIT(runConcurrentLargeAssets(), ::testing::ExitedWithCode(0), "phones with the whole file: 48 of 48");
}

}  // namespace
}  // namespace tavrin::pairing
