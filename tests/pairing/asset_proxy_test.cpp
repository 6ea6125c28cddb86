#include "pairing/asset_proxy.h"

#include <gtest/gtest.h>
#include <tavrin/build_config.h>

#include <condition_variable>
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
  FakeSite() : handler_([this](http::ResponseWriter& response, http::Request& request) { serve(response, request); }),
               server_(handler_, http::ServerLimits{}) {
    auto listener = http::listenTCP("127.0.0.1", "0");
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port();
    EXPECT_TRUE(server_.serve(std::move(*listener)).has_value());
  }
  ~FakeSite() {
    release();
    server_.close();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mobile/"; }
  void reply(const std::string& path, SiteReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::vector<SiteRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until a held request has arrived.
  void awaitHeld() {
    std::unique_lock lock(mu_);
    heldChanged_.wait(lock, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    heldChanged_.notify_all();
  }

 private:
  void serve(http::ResponseWriter& response, http::Request& request) {
    SiteReply reply{404, {}, "missing\n"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back({request.method, request.target, request.headers});
      if (auto found = replies_.find(request.path); found != replies_.end()) reply = found->second;
    }
    if (reply.hold) {
      std::unique_lock lock(mu_);
      ++held_;
      heldChanged_.notify_all();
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
  std::condition_variable heldChanged_;
  int held_ = 0;
  bool released_ = false;
};

class AssetProxyTest : public testing::ManagerFixture {
 protected:
  AssetProxyTest() : proxy_(manager_, site_.base(), [this] { return now_; }) {}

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

  FakeSite site_;
  core::SystemTime now_ = kStart;
  MobileAppAssetProxy proxy_;
};

TEST_F(AssetProxyTest, ServesOnlyWhileALiveSessionOfThePathsEditionExists) {
  site_.reply("/mobile/Standard/app.js", {200, {{"Content-Type", "text/javascript"}}, "app"});
  site_.reply("/mobile/Enhanced/app.js", {200, {{"Content-Type", "text/javascript"}}, "app"});

  auto none = get("/mobile/Standard/app.js");
  EXPECT_EQ(none.status(), 401);
  EXPECT_EQ(none.body(), "mobile pairing unavailable\n");

  startSession("Standard");
  EXPECT_EQ(get("/mobile/Standard/app.js").status(), 200);
  auto otherEdition = get("/mobile/Enhanced/app.js");
  EXPECT_EQ(otherEdition.status(), 401);
  EXPECT_EQ(otherEdition.body(), "mobile pairing unavailable\n");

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

  http::Headers phoneHeaders;
  phoneHeaders.set("Accept", "application/x-phone");
  phoneHeaders.set("Cookie", "session=1");
  phoneHeaders.set("X-Tavrin-Mobile-Pairing", "token");
  phoneHeaders.set("Referer", "http://192.168.1.20/");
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
  const Case cases[] = {
      {{200, {{"Content-Type", "image/jpeg"}}, "jpeg"}, "mobile app rejected\n"},
      {{301, {{"Location", "https://elsewhere.example/x.js"}}, ""}, "mobile app unavailable\n"},
      {{302, {{"Location", "/mobile/Standard/other.js"}}, ""}, "mobile app unavailable\n"},
      {{404, {{"Content-Type", "text/plain"}}, "gone"}, "mobile app unavailable\n"},
      {{204, {}, ""}, "mobile app unavailable\n"},
  };
  site_.reply("/mobile/Standard/other.js", {200, {{"Content-Type", "text/javascript"}}, "followed"});
  for (const auto& c : cases) {
    site_.reply("/mobile/Standard/x.js", c.upstream);
    auto answer = get("/mobile/Standard/x.js");
    EXPECT_EQ(answer.status(), 502) << c.upstream.status;
    EXPECT_EQ(answer.body(), c.message);
    EXPECT_EQ(answer.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers().get("Cache-Control"), "no-store");
  }
  for (const auto& request : site_.requests()) EXPECT_EQ(request.target, "/mobile/Standard/x.js");
}

TEST_F(AssetProxyTest, AnUnreachableSiteIsUnavailable) {
  startSession("Standard");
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
  std::thread leaver([&] {
    site_.awaitHeld();
    phone.cancel();
  });
  http::ResponseRecorder recorder;
  auto request = phoneRequest("GET", "/mobile/Standard/slow.js");
  request.context = phone.context();
  proxy_.serveMobileAppAsset(recorder, request);
  leaver.join();
  site_.release();
  EXPECT_EQ(recorder.status(), 502);
  EXPECT_EQ(recorder.body(), "mobile app unavailable\n");
}

TEST_F(AssetProxyTest, HeadAnswersTheHeadersOfAFullFetchWithoutBody) {
  startSession("Standard");
  site_.reply("/mobile/Standard/app.js", {200, {{"Content-Type", "text/javascript"}}, "console.log(1)"});
  auto head = serve("HEAD", "/mobile/Standard/app.js");
  auto full = serve("GET", "/mobile/Standard/app.js");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers().fields(), full.headers().fields());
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
  proxy_.plugInto(slots);
  gateway::Relay relay(policy, std::move(slots), [this] { return now_; });

  http::ResponseRecorder asset;
  auto assetRequest = phoneRequest("GET", "/mobile/Standard/app.js");
  relay.serveHTTP(asset, assetRequest);
  EXPECT_EQ(asset.status(), 200);
  EXPECT_EQ(asset.body(), "js");

  http::ResponseRecorder withQuery;
  auto queryRequest = phoneRequest("GET", "/mobile/Standard/app.js?v=2");
  relay.serveHTTP(withQuery, queryRequest);
  EXPECT_EQ(withQuery.status(), 401);
  EXPECT_EQ(withQuery.body(), "mobile pairing unavailable\n");
  EXPECT_EQ(site_.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrin::pairing
