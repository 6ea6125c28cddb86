// The cache HTTP API: its reply table, a large upload streamed through the real server, and a
// removal that brings the object back through a new pass.
#include "terrain/cache_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/terrain/cache_test_support.h"
#include "gateway/origin_policy.h"
#include "gateway/pairing_gate.h"
#include "http/recorder.h"
#include "terrain/store_files.h"

namespace tavrin::terrain::testing {
namespace {

// Sent as the Origin header and also expected back in Access-Control-Allow-Origin.
const std::string allowed = "https://tavrin.app";

// A store whose pass fetched alpha and bravo; then only alpha stays selected.
struct Environment {
  // The selection is on disk before the store opens, so it already stands when the single pass
  // runs. Narrowing it afterwards leaves bravo in the manifest but not selected, which the rows
  // about bravo's object depend on: its read and delete get 404 and its upload 422.
  Environment() {
    pack = buildPack({{"alpha", {{"alpha.bth", "alpha grid"}}}, {"bravo", {{"bravo.bth", "bravo grid"}}}});
    server.setPack(pack);
    fs::create_directories(root());
    EXPECT_TRUE(saveTerrainSelection(root() / terrainSelectionName, {"alpha", "bravo"}));
    store = openStore(root(), server.manifestURL());
    store->syncOnce(core::Context());
    EXPECT_TRUE(store->setSelectedMaps({"alpha"}));
  }
  fs::path root() const { return dir.path() / "TavrinTerrain"; }
  std::string objectTarget(std::string_view path) const { return "/api/v1/cache/objects/" + pack.file(path).sha256; }

  // Declaration order matters here. `policy` is built from `pairing`, so it must follow it.
  // Members are destroyed in reverse, so this reference to the store goes before the server it
  // fetches from and before the folder that holds its files.
  TempDir dir;
  FakeUpdateServer server;
  Pack pack;
  std::shared_ptr<LocalDataStore> store;
  gateway::NoPairing pairing;
  gateway::OriginPolicy policy{allowed, pairing};
};

using TargetOf = std::function<std::string(const Environment&)>;

// One row of the reply table: a request, the state to prepare and the reply to expect. The target
// is a function because the table is built before any Environment exists, while an object's path
// contains a digest that only the environment's pack knows.
struct ReplyCase {
  ReplyCase(std::string name, std::string method, TargetOf target, std::string origin, std::string body, int status,
            std::string reply, std::map<std::string, std::string> headers = {})
      : name(std::move(name)),
        method(std::move(method)),
        target(std::move(target)),
        origin(std::move(origin)),
        body(std::move(body)),
        status(status),
        reply(std::move(reply)),
        headers(std::move(headers)) {}
  // This and the next two methods return the row itself, so they can be chained onto a temporary
  // inside the table. The vector copies the row before that temporary ends.
  ReplyCase& preparing(std::function<void(Environment&)> step) {
    prepare = std::move(step);
    return *this;
  }
  ReplyCase& withoutStore() {
    withStore = false;
    return *this;
  }
  // Claims a length other than the body's, so the upload limit can be tested with ten bytes: a
  // declared 268,435,456 (256 MiB) is accepted and one more gets 413.
  ReplyCase& declaring(std::uint64_t length) {
    declaredLength = length;
    return *this;
  }

  std::string name;
  std::string method;
  TargetOf target;
  std::string origin;  // "" for none
  std::string body;
  int status;
  std::string reply;                           // checked when not empty
  std::map<std::string, std::string> headers;  // each must have this value ("" for absent)
  // Does nothing by default, so the test can call it for each row; calling an empty std::function
  // would throw.
  std::function<void(Environment&)> prepare = [](Environment&) {};
  bool withStore = true;
  // When absent, the request keeps the length that makeRequest gave it.
  std::optional<std::uint64_t> declaredLength;
};

TargetOf at(std::string target) {
  return [target](const Environment&) { return target; };
}
// Looks the digest up only when the row runs. The path is captured by value because the lambda
// outlives this call.
TargetOf objectOf(std::string path) {
  return [path](const Environment& env) { return env.objectTarget(path); };
}

// idList(2) gives {"map_ids":["alpha","alpha"]}. The same known id is repeated, so the rows with
// 512 and 513 ids differ in the number of entries alone and not in which maps they name.
std::string idList(int count) {
  std::string body = R"({"map_ids":[)";
  for (int i = 0; i < count; ++i) body += std::string(i ? "," : "") + R"("alpha")";
  return body + "]}";
}

// A selection body of exactly `size` bytes whose value ends at its last byte.
std::string paddedSelection(std::size_t size) {
  // The head has 19 characters and the tail 2, so a size of 65,536 takes 65,515 spaces, which JSON
  // allows before the bracket. One byte more pushes the closing brace past the limit, and what is
  // left is unfinished JSON. `size` must be at least 21, or the unsigned subtraction wraps around.
  std::string head = R"({"map_ids":["alpha")";
  return head + std::string(size - head.size() - 2, ' ') + "]}";
}

// A store that has never installed a manifest.
void newInstallation(Environment& env) {
  // The prepared folder goes first, so the reopened store finds neither a catalog nor a selection.
  // No pass follows, which is why the rows using this step expect 503 for the catalog, 404 for the
  // index and 422 for a selection.
  fs::remove_all(env.root());
  env.store = openStore(env.root(), env.server.manifestURL());
}

// Some rows also fix which check wins when two could refuse. A foreign origin gets 403 even when
// there is no store, and a malformed digest gets 404 even with a method that would otherwise get
// 405. A selection that cannot be read gets 400, while one that reads well but names an unknown
// map gets 422. Rows do not affect one another, since the test builds a new Environment for each.
std::vector<ReplyCase> replyCases() {
  // The right length and only hex digits, so nothing but the letter case can make the path
  // unknown.
  const std::string digestUpper = std::string(64, 'A');
  return {
      ReplyCase{"PreflightOnAnyPath",
                "OPTIONS",
                at("/api/v1/cache/anything"),
                allowed,
                "",
                204,
                "",
                {{"Access-Control-Allow-Methods", "GET, PUT, DELETE, OPTIONS"},
                 {"Access-Control-Allow-Headers", "Content-Type, X-Tavrin-Mobile-Pairing"},
                 {"Access-Control-Allow-Origin", allowed}}},
      ReplyCase{"PreflightFromAStranger",
                "OPTIONS",
                at("/api/v1/cache/status"),
                "https://evil.example",
                "",
                403,
                "origin forbidden\n",
                {{"Access-Control-Allow-Methods", ""}}},
      ReplyCase{"ReadFromAStranger", "GET", at("/api/v1/cache/status"), "https://evil.example", "", 403,
                "origin forbidden\n"},
      ReplyCase{"ReadWithoutOriginFromLoopback",
                "GET",
                at("/api/v1/cache/status"),
                "",
                "",
                200,
                "",
                {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", ""}}},
      ReplyCase{"WriteWithoutOrigin", "PUT", at("/api/v1/cache/selection"), "", "{}", 403, "origin forbidden\n"},
      ReplyCase{"DeleteWithoutOrigin", "DELETE", objectOf("alpha.bth"), "", "", 403, "origin forbidden\n"},
      ReplyCase{"NoStore",
                "GET",
                at("/api/v1/cache/status"),
                allowed,
                "",
                503,
                "local data store unavailable\n",
                {{"Access-Control-Allow-Origin", allowed}}}
          .withoutStore(),
      ReplyCase{"NoStoreStillChecksOrigin", "GET", at("/api/v1/cache/status"), "https://evil.example", "", 403,
                "origin forbidden\n"}
          .withoutStore(),
      ReplyCase{"StatusWithQuery", "GET", at("/api/v1/cache/status?x=1"), allowed, "", 404, "not found\n"},
      ReplyCase{"UnknownPathCarriesCORS",
                "GET",
                at("/api/v1/cache/nope"),
                allowed,
                "",
                404,
                "not found\n",
                {{"Access-Control-Allow-Origin", allowed}, {"Vary", "Origin"}}},
      ReplyCase{"StatusWrongMethod",
                "POST",
                at("/api/v1/cache/status"),
                allowed,
                "",
                405,
                "method not allowed\n",
                {{"Allow", "GET, OPTIONS"}, {"Access-Control-Allow-Origin", allowed}}},
      ReplyCase{"CatalogWrongMethod",
                "PUT",
                at("/api/v1/cache/catalog"),
                allowed,
                "",
                405,
                "method not allowed\n",
                {{"Allow", "GET, OPTIONS"}}},
      ReplyCase{"SelectionWrongMethod",
                "GET",
                at("/api/v1/cache/selection"),
                allowed,
                "",
                405,
                "method not allowed\n",
                {{"Allow", "PUT, OPTIONS"}}},
      ReplyCase{"Catalog",
                "GET",
                at("/api/v1/cache/catalog"),
                allowed,
                "",
                200,
                "",
                {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}},
      ReplyCase{"CatalogNotReady", "GET", at("/api/v1/cache/catalog"), allowed, "", 503, "terrain catalog not ready\n"}
          .preparing([](Environment& env) { fs::remove(env.root() / terrainCatalogName); }),
      ReplyCase{"CatalogTampered", "GET", at("/api/v1/cache/catalog"), allowed, "", 503,
                "terrain catalog unavailable\n"}
          .preparing([](Environment& env) { writeFile(env.root() / terrainCatalogName, "{\"schema_version\":1}"); }),
      ReplyCase{"SelectionReplaced",
                "PUT",
                at("/api/v1/cache/selection"),
                allowed,
                R"({"map_ids":["bravo"]})",
                202,
                "",
                {{"Content-Type", "application/json"}}},
      ReplyCase{"SelectionEmptyObject", "PUT", at("/api/v1/cache/selection"), allowed, "{}", 202, ""},
      ReplyCase{"SelectionTrailingBytesUnread", "PUT", at("/api/v1/cache/selection"), allowed,
                R"({"map_ids":[]} trailing)", 202, ""},
      ReplyCase{"SelectionPriorityWithNullList", "PUT", at("/api/v1/cache/selection"), allowed,
                R"({"map_ids":null,"priority_map_id":"bravo"})", 202, ""},
      ReplyCase{"SelectionBoth", "PUT", at("/api/v1/cache/selection"), allowed,
                R"({"map_ids":[],"priority_map_id":"bravo"})", 400, "use either map_ids or priority_map_id\n"},
      ReplyCase{"SelectionNotJSON", "PUT", at("/api/v1/cache/selection"), allowed, "map_ids=alpha", 400,
                "terrain selection rejected\n"},
      ReplyCase{"SelectionEmptyBody", "PUT", at("/api/v1/cache/selection"), allowed, "", 400,
                "terrain selection rejected\n"},
      ReplyCase{"SelectionUnknownMember", "PUT", at("/api/v1/cache/selection"), allowed, R"({"maps":["alpha"]})", 400,
                "terrain selection rejected\n"},
      ReplyCase{"SelectionWrongType", "PUT", at("/api/v1/cache/selection"), allowed, R"({"map_ids":"alpha"})", 400,
                "terrain selection rejected\n"},
      ReplyCase{"Selection512IDs", "PUT", at("/api/v1/cache/selection"), allowed, idList(512), 202, ""},
      ReplyCase{"Selection513IDs", "PUT", at("/api/v1/cache/selection"), allowed, idList(513), 400,
                "terrain selection rejected\n"},
      ReplyCase{"SelectionOfExactlyTheLimit", "PUT", at("/api/v1/cache/selection"), allowed, paddedSelection(65'536),
                202, ""},
      ReplyCase{"SelectionCutOffByTheLimit", "PUT", at("/api/v1/cache/selection"), allowed, paddedSelection(65'537),
                400, "terrain selection rejected\n"},
      ReplyCase{"SelectionUnknownMap", "PUT", at("/api/v1/cache/selection"), allowed, R"({"map_ids":["zulu"]})", 422,
                "terrain selection rejected\n"},
      ReplyCase{"SelectionBeforeAnyManifest", "PUT", at("/api/v1/cache/selection"), allowed, R"({"map_ids":[]})", 422,
                "terrain selection rejected\n"}
          .preparing(newInstallation),
      // A valid selection the store cannot keep is not the request's fault.
      ReplyCase{"SelectionNotStorable", "PUT", at("/api/v1/cache/selection"), allowed, R"({"map_ids":["bravo"]})", 500,
                "terrain selection not saved\n"}
          .preparing([](Environment& env) {
            // The file must go first, since create_directories cannot make a folder where a file
            // stands. A folder with something in it can neither be opened for writing nor be
            // replaced by renaming a file onto it, so saving fails whatever user runs the test.
            fs::remove(env.root() / terrainSelectionName);
            fs::create_directories(env.root() / terrainSelectionName / "in-the-way");
          }),
      ReplyCase{"CatalogOfANewInstallation", "GET", at("/api/v1/cache/catalog"), allowed, "", 503,
                "terrain catalog not ready\n"}
          .preparing(newInstallation),
      ReplyCase{"IndexOfANewInstallation", "GET", objectOf("index.json"), allowed, "", 404, "not found\n"}
          .preparing(newInstallation),
      ReplyCase{"ObjectRead",
                "GET",
                objectOf("alpha.bth"),
                allowed,
                "",
                200,
                "alpha grid",
                {{"Content-Type", "application/octet-stream"}, {"Content-Length", "10"}}},
      ReplyCase{"ObjectOfDeselectedMap", "GET", objectOf("bravo.bth"), allowed, "", 404, "not found\n"},
      ReplyCase{"ObjectNotOnDisk", "GET", objectOf("alpha.bth"), allowed, "", 404, "not found\n"}.preparing(
          [](Environment& env) { fs::remove(env.store->objectPath(env.pack.file("alpha.bth").sha256)); }),
      ReplyCase{"ObjectIndexAlwaysReadable", "GET", objectOf("index.json"), allowed, "", 200, ""},
      ReplyCase{"ObjectWithQuery", "GET", [](const Environment& env) { return env.objectTarget("alpha.bth") + "?x"; },
                allowed, "", 404, "not found\n"},
      ReplyCase{"ObjectUpperCaseDigest", "GET", at("/api/v1/cache/objects/" + digestUpper), allowed, "", 404,
                "not found\n"},
      ReplyCase{"ObjectUpperCaseDigestDelete", "DELETE", at("/api/v1/cache/objects/" + digestUpper), allowed, "", 404,
                "not found\n"},
      ReplyCase{"ObjectUpperCaseDigestPost", "POST", at("/api/v1/cache/objects/" + digestUpper), allowed, "", 404,
                "not found\n"},
      ReplyCase{"ObjectShortDigest", "PUT", at("/api/v1/cache/objects/" + std::string(63, 'a')), allowed, "", 404,
                "not found\n"},
      ReplyCase{"ObjectWrongMethod",
                "POST",
                objectOf("alpha.bth"),
                allowed,
                "",
                405,
                "method not allowed\n",
                {{"Allow", "GET, PUT, DELETE, OPTIONS"}}},
      ReplyCase{"UploadDeclaredTooLarge", "PUT", objectOf("alpha.bth"), allowed, "alpha grid", 413,
                "cache object too large\n"}
          .declaring(268'435'457),
      ReplyCase{"UploadDeclaredAtTheLimitIsRead", "PUT", objectOf("alpha.bth"), allowed, "alpha grid", 204, ""}
          .declaring(268'435'456),
      ReplyCase{"UploadMismatch", "PUT", objectOf("alpha.bth"), allowed, "not alpha", 422, "cache object rejected\n"},
      ReplyCase{"UploadNotAllowed", "PUT", objectOf("bravo.bth"), allowed, "bravo grid", 422,
                "cache object rejected\n"},
      ReplyCase{"DeleteNotAllowed", "DELETE", objectOf("bravo.bth"), allowed, "", 404, "not found\n"},
      ReplyCase{"Delete", "DELETE", objectOf("alpha.bth"), allowed, "", 204, ""},
      ReplyCase{"DeleteAlreadyGone", "DELETE", objectOf("alpha.bth"), allowed, "", 204, ""}.preparing(
          [](Environment& env) { fs::remove(env.store->objectPath(env.pack.file("alpha.bth").sha256)); }),
  };
}

TEST(CacheAPI, ReplyTable) {
  for (const auto& c : replyCases()) {
    SCOPED_TRACE(c.name);
    Environment env;
    c.prepare(env);
    // The environment is built even for rows without a store, because their targets and the check
    // for leftover files still use it.
    CacheAPI api(env.policy, c.withStore ? env.store : nullptr);
    http::Headers headers;
    // An empty origin sends no header at all, which is a different request from one with an empty
    // value.
    if (!c.origin.empty()) headers.set("Origin", c.origin);
    auto request = http::makeRequest(c.method, c.target(env), headers, c.body);
    // Set after makeRequest, so that it replaces the length given there.
    if (c.declaredLength) request.contentLength = c.declaredLength;
    http::ResponseRecorder response;
    api.serve(response, request);

    EXPECT_EQ(response.status(), c.status);
    // Rows with an empty reply leave the body unchecked, either because it is JSON that depends on
    // the store's state or because only the status matters.
    if (!c.reply.empty()) {
      EXPECT_EQ(response.body(), c.reply);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(response.headers().get(name), value) << name;
    // Checked after refused requests too: a mismatched or disallowed upload must not leave its
    // partial file among the objects.
    EXPECT_TRUE(uploadFilesIn(env.root() / "objects").empty());
  }
}

// Checks that the API adds nothing of its own to the documents: the catalog is the manifest byte
// for byte, and the status is the store's own view as JSON. The status is read once by the request
// and once by the test, so it must not change in between; this test never calls start().
TEST(CacheAPI, DocumentsAreTheStoreViews) {
  Environment env;
  CacheAPI api(env.policy, env.store);
  // Sends no Origin, which the API accepts for a read from loopback, as a row of the reply table
  // shows. The write below needs the header.
  auto get = [&](const std::string& target) {
    auto request = http::makeRequest("GET", target, {});
    http::ResponseRecorder response;
    api.serve(response, request);
    return response.body();
  };
  EXPECT_EQ(get("/api/v1/cache/catalog"), env.pack.manifestBytes);
  EXPECT_EQ(get("/api/v1/cache/status"), cacheStatusJSON(env.store->status()));

  http::Headers origin;
  origin.set("Origin", allowed);
  auto request = http::makeRequest("PUT", "/api/v1/cache/selection", origin, R"({"priority_map_id":"bravo"})");
  http::ResponseRecorder response;
  api.serve(response, request);
  EXPECT_EQ(response.status(), 202);
  EXPECT_EQ(response.body(), cacheStatusJSON(env.store->status()));
  // A priority map joins the selection instead of replacing it, so alpha must still be selected
  // next to bravo.
  EXPECT_TRUE(mapStatus(env.store->status(), "bravo")->selected);
  EXPECT_TRUE(mapStatus(env.store->status(), "alpha")->selected);
}

TEST(CacheAPI, DeletingASelectedObjectBringsItBackThroughANewPass) {
  Environment env;
  const auto& grid = env.pack.file("alpha.bth");
  core::CancelSource process;
  // Starts the store's own passes, which run until `process` is cancelled at the end of the test.
  env.store->start(process.context());
  // The environment's own pass ran before alpha was selected; the store's first passes fetch it.
  auto cached = [&] {
    auto alpha = mapStatus(env.store->status(), "alpha");  // absent until the first index is read
    return alpha && alpha->state == "cached";
  };
  ASSERT_TRUE(eventually(cached));
  // Read before the deletion, so that a pass ending right after it is counted. Read later, the
  // number could already include that pass, and the wait below would need yet another one.
  const auto passes = env.store->completedPasses();
  CacheAPI api(env.policy, env.store);
  http::Headers origin;
  origin.set("Origin", allowed);
  auto request = http::makeRequest("DELETE", env.objectTarget("alpha.bth"), origin);
  http::ResponseRecorder response;
  api.serve(response, request);
  ASSERT_EQ(response.status(), 204);

  // Waits at most 20 seconds for the count to rise by one. That alone does not prove the object is
  // back, so the next check polls for both the state and the file.
  ASSERT_TRUE(env.store->waitForPasses(passes + 1, 20s));
  // A pass already running when the object went may end first; the one the deletion asked for follows.
  EXPECT_TRUE(eventually([&] { return cached() && fs::exists(env.store->objectPath(grid.sha256)); }));
  EXPECT_EQ(readFile(env.store->objectPath(grid.sha256)), "alpha grid");
  // Cancelling comes before waitStopped(), since the cancelled context is what tells the passes to
  // end. Both come before the environment is torn down under them.
  process.cancel();
  env.store->waitStopped();
}

// ---- A large upload through the real server ----

std::int64_t statusKiB(std::string_view field) {
  // Linux lists the memory figures of the running process here, one per line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // `field` includes the colon, and one more character is skipped for the tab after it. stoll
    // passes over the padding and stops at the unit, so "VmRSS:", a tab and "  1234 kB" give 1234.
    if (line.starts_with(field)) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// Sends a PUT with a generated body of `size` bytes over a plain socket; the reply's status.
int putGenerated(int port, const std::string& target, std::uint64_t size) {
  // The client shares the process whose memory the test measures, so it must not hold the body
  // either: it generates and sends 64 KiB at a time.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + allowed +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
                     "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // would end the whole test program.
  bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
  GeneratedBody body(size);
  std::string buffer(64 * 1024, '\0');
  while (sent) {
    auto count = *body.read(buffer.data(), buffer.size());
    if (count == 0) break;
    // send may take fewer bytes than offered, so the loop goes on from `done` until the piece is
    // out. A failure clears `sent`, which ends both loops.
    for (std::size_t done = 0; sent && done < count;) {
      ssize_t n = ::send(fd, buffer.data() + done, count - done, MSG_NOSIGNAL);
      sent = n > 0;
      done += n > 0 ? std::size_t(n) : 0;
    }
  }
  std::string reply;
  char piece[4096];
  // Runs even after a failed send, because the server may have answered before it read the whole
  // body. The request asks for the connection to be closed, so recv returns 0 once the reply is
  // complete.
  for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) reply.append(piece, std::size_t(n));
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 ")) return -1;
  // "HTTP/1.1 " has nine characters, so "HTTP/1.1 204 No Content" gives 204.
  return std::stoi(reply.substr(9, 3));
}

TEST(CacheAPI, LargestUploadIsStreamedThroughTheServer) {
  Environment env;
  const auto& huge = largestGeneratedGrid();
  // The huge grid comes in through its own argument and not as content in memory like alpha's.
  Pack pack = buildPack({{"alpha", {{"alpha.bth", "alpha grid"}}}}, "huge pack", {{"huge", huge}});
  env.server.setPack(pack);
  // A map can be selected only once a manifest that lists it is installed, so the pass has to come
  // before the selection. The selection in turn is what makes the upload allowed.
  env.store->syncOnce(core::Context());
  ASSERT_TRUE(env.store->setSelectedMaps({"huge"}));

  CacheAPI api(env.policy, env.store);
  // The handler refers to `api`, and the server to the handler, so they are declared in this order
  // and outlive the server. The security headers are set first because api.serve() sends the
  // reply.
  http::FunctionHandler handler([&](http::ResponseWriter& w, http::Request& r) {
    gateway::setSecurityHeaders(w);
    api.serve(w, r);
  });
  http::Server server(handler, http::ServerLimits{});
  auto listener = http::listenTCP("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  // Taken now because the listener is moved into the server on the next line.
  const int port = listener->port();
  ASSERT_TRUE(server.serve(std::move(*listener)));

  // Reset the peak so that it shows this upload alone.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs sets the peak back to the present resident size, so both figures start
  // from the same level. The braces close the stream first, so the reset has happened before this
  // reading.
  const auto before = statusKiB("VmRSS:");
  // Exactly 256 MiB, the largest length the API accepts.
  ASSERT_EQ(putGenerated(port, "/api/v1/cache/objects/" + huge.sha256, 268'435'456), 204);
  const auto peak = statusKiB("VmHWM:");
  // Stops the server while the handler, the API and the store it uses still exist.
  server.close();

  RecordProperty("upload_growth_kib", std::to_string(peak - before));
  // A body held whole would add 256 MiB; the bound leaves room for a sanitizer's quarantine.
  EXPECT_LT(peak - before, 32 * 1024) << "the upload grew the process by " << (peak - before) << " KiB";
  // The full size on disk shows that the low memory figure does not come from an upload cut short.
  EXPECT_EQ(fs::file_size(env.store->objectPath(huge.sha256)), 268'435'456u);
  EXPECT_TRUE(uploadFilesIn(env.root() / "objects").empty());
}

}  // namespace
}  // namespace tavrin::terrain::testing
