// The pairing mends as a real browser meets them. Browsers, not tests, set the Origin and
// fetch-metadata headers, so headless Chromium loads pages from made-up sites in a network
// namespace of the test's own, and the Bridge's router (the program's own wiring, with every
// request recorded) answers it. Skipped without Chromium or without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "gateway/relay.h"
#include "http/server.h"
#include "network_namespace.h"
#include "pairing/network_candidates.h"
#include "pairing/pairing_endpoints.h"
#include "pairing_test_support.h"
#include "presentation/presentation_handlers.h"
#include "tray/pairing_page.h"

extern char** environ;

namespace tavrin::pairing::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLANAddress = "192.168.77.2";   // the Bridge's machine on the LAN
constexpr const char* kForeignHost = "192.168.77.3";  // another machine on the same LAN
constexpr auto kPageTime = 45s;  // a page's reports, Chromium's start-up included, on a busy machine

// The Chromium program on PATH, or "".
std::string findChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    auto candidate = std::filesystem::path(folder) / "chromium";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The browser

// Headless Chromium with a fresh profile in a temporary folder, in a process group of its own
// so that stopping it ends its helper processes too. Everything is removed when it is destroyed.
class Browser {
 public:
  explicit Browser(std::string program) : program_(std::move(program)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-browser-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~Browser() {
    stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url` and leaves the page running until `stop`.
  bool open(const std::string& url) { return spawn({url}); }

  // Loads `url` and returns the document as the browser built it; "" when it did not finish in time.
  std::string dumpDOM(const std::string& url) {
    if (!spawn({"--dump-dom", url})) return {};
    const auto deadline = std::chrono::steady_clock::now() + kPageTime;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        endGroup();
        return readFile("stdout");
      }
      std::this_thread::sleep_for(50ms);
    }
    stop();
    return {};
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    endGroup();
  }

  // The end of the browser's own log, for a failure message.
  std::string logTail() const {
    std::string log = readFile("stderr");
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
  }

 private:
  bool spawn(std::vector<std::string> extra) {
    if (folder_.empty()) return false;
    group_ = -1;
    std::vector<std::string> words = {program_,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + folder_ + "/profile"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment = {"HOME=" + folder_};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("HOME=")) environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (folder_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    pid_ = group_ = pid;
    return true;
  }

  // Helpers that outlived the browser's main process.
  void endGroup() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    group_ = -1;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream file(folder_ + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  std::string program_;
  std::string folder_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The sites the browser visits

// Serves fixed pages by path on any number of listeners and collects what their scripts POST
// to "/report" (on their own origin, so no CORS is involved).
class TestSite {
 public:
  TestSite()
      : handler_([this](http::ResponseWriter& response, http::Request& request) { serve(response, request); }),
        server_(handler_, http::ServerLimits{}) {}
  ~TestSite() { server_.close(); }

  // A listener on `host`:`port`; its port, or 0 when it cannot listen.
  int listen(const std::string& host, const std::string& port = "0") {
    auto listener = http::listenTCP(host, port);
    if (!listener) return 0;
    int bound = listener->port();
    return server_.serve(std::move(*listener)) ? bound : 0;
  }
  void page(const std::string& path, std::string html) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(html);
  }
  // Waits for `count` reports; returns those that came in time.
  std::vector<std::string> awaitReports(std::size_t count) {
    std::unique_lock lock(mu_);
    reported_.wait_for(lock, kPageTime, [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  void serve(http::ResponseWriter& response, http::Request& request) {
    if (request.method == "POST" && request.path == "/report") {
      auto body = http::readBody(request, 65536);
      std::lock_guard lock(mu_);
      reports_.push_back(body ? *body : "unreadable report");
      reported_.notify_all();
      response.writeHeader(204);
      return;
    }
    std::string html;
    {
      std::lock_guard lock(mu_);
      auto found = pages_.find(request.path);
      if (found == pages_.end()) return http::errorReply(response, 404, "not found");
      html = found->second;
    }
    response.header().set("Content-Type", "text/html; charset=utf-8");
    response.write(html);
  }

  http::FunctionHandler handler_;
  http::Server server_;
  std::mutex mu_;
  std::condition_variable reported_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> reports_;
};

// A script function that reports `text` to the page's own site.
constexpr const char* kReportScript =
    "<script>function report(text) { return fetch('/report', {method: 'POST', body: text}); }</script>\n";

// ---------------------------------------------------------------------------------------------
// The Bridge

// What reached the router and how it answered.
struct Seen {
  std::string method;
  std::string target;
  bool hasFetchSite = false;
  std::string fetchSite;
  std::string origin;
  int status = 0;
};

// Passes every request on to the router and keeps its status.
class RecordingHandler : public http::Handler {
 public:
  // Set before the first request: the router is built after the handlers that refer to this one.
  void routeTo(http::Handler& router) { router_ = &router; }

  void serveHTTP(http::ResponseWriter& response, http::Request& request) override {
    StatusCapture capture(response);
    router_->serveHTTP(capture, request);
    std::lock_guard lock(mu_);
    seen_.push_back({request.method, request.target, request.headers.has("Sec-Fetch-Site"),
                     request.headers.get("Sec-Fetch-Site"), request.headers.get("Origin"), capture.status()});
  }
  std::vector<Seen> seen(std::string_view pathPrefix) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> matching;
    for (const auto& request : seen_) {
      if (request.target.starts_with(pathPrefix)) matching.push_back(request);
    }
    return matching;
  }

 private:
  class StatusCapture : public http::ResponseWriter {
   public:
    explicit StatusCapture(http::ResponseWriter& inner) : inner_(inner) {}
    http::Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override {
      if (!inner_.headerWritten()) status_ = status;
      inner_.writeHeader(status);
    }
    bool write(std::string_view bytes) override {
      if (!inner_.headerWritten()) status_ = 200;
      return inner_.write(bytes);
    }
    bool headerWritten() const override { return inner_.headerWritten(); }
    void abandon() override { inner_.abandon(); }
    int status() const { return status_; }

   private:
    http::ResponseWriter& inner_;
    int status_ = 200;
  };

  http::Handler* router_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// The program's wiring of the pairing endpoints, the pairing page and the presentation API
// behind the loopback listener. The pairing listeners bind the Bridge's LAN address rather than
// every interface, so that another host's page can be served on the same port number here.
struct Bridge {
  explicit Bridge(const std::string& webOrigin)
      : manager(
            [this](std::string_view, std::string_view) {
              ++listenCalls;
              return http::listenTCP(kLANAddress, "0");
            },
            privateIPv4Candidates),
        policy(webOrigin, manager),
        endpoints(manager, policy),
        presentationState("browser-test-epoch"),
        presentation(policy, presentationState),
        trayPage(manager, recorder),
        relay(policy, slots()),
        server(recorder, http::ServerLimits{}) {
    recorder.routeTo(relay);
    endpoints.setListenerHandler(recorder);
    auto listener = http::listenTCP("127.0.0.1", "0");
    EXPECT_TRUE(listener.has_value());
    port = listener->port();
    EXPECT_TRUE(server.serve(std::move(*listener)).has_value());
  }
  ~Bridge() {
    server.close();
    manager.close();
  }
  gateway::RelaySlots slots() {
    gateway::RelaySlots filled;
    endpoints.plugInto(filled);
    trayPage.plugInto(filled);
    presentation.plugInto(filled);
    return filled;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::optional<CurrentPairing> current() const { return manager.current(std::chrono::system_clock::now()); }

  std::atomic<int> listenCalls = 0;
  MobilePairingManager manager;
  gateway::OriginPolicy policy;
  PairingEndpoints endpoints;
  presentation::PresentationState presentationState;
  presentation::PresentationHandlers presentation;
  RecordingHandler recorder;
  tray::TrayMobilePairing trayPage;
  gateway::Relay relay;
  http::Server server;
  int port = 0;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n---\n";
  return text;
}

#define TAVRIN_NEEDS_CHROMIUM(program)                                          \
  const std::string program = findChromium();                                   \
  if (program.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)"

// ---------------------------------------------------------------------------------------------
// The cases

TEST(PairingBrowser, AnotherSitesImageStartsNothingWhileTheWebAppUsesTheAPI) {
  TAVRIN_NEEDS_CHROMIUM(chromium);
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [&] {
    TestSite site;
    const int webPort = site.listen("127.0.0.1");
    const int otherPort = site.listen("127.0.0.1");
    ASSERT_TRUE(webPort && otherPort);
    const std::string webOrigin = "http://127.0.0.1:" + std::to_string(webPort);
    Bridge bridge(webOrigin);

    // Another site ("localhost" is a site of its own) and another port of the Bridge's own
    // host, each embedding the pairing page as an image.
    site.page("/attack", std::string(kReportScript) + "<img src=\"" + bridge.origin() +
                             "/mobile-pairing?edition=Enhanced\" onload=\"report('image loaded')\" "
                             "onerror=\"report('image failed')\">\n");
    site.page("/webapp", std::string(kReportScript) +
                             "<iframe src=\"http://localhost:" + std::to_string(webPort) + "/attack\"></iframe>\n"
                             "<iframe src=\"http://127.0.0.1:" + std::to_string(otherPort) + "/attack\"></iframe>\n"
                             "<script>\n"
                             "const api = '" + bridge.origin() + "/api/v1/presentation/weapon-selection';\n"
                             "async function run() {\n"
                             "  const lines = [];\n"
                             "  try {\n"
                             "    let reply = await fetch(api);\n"
                             "    lines.push('read ' + reply.status + ' ' + (await reply.text()).trim());\n"
                             "    reply = await fetch(api, {method: 'PUT', headers: {'Content-Type': 'application/json'},\n"
                             "        body: JSON.stringify({schema_version: 1, selected_weapon_id: 'browser_cannon'})});\n"
                             "    lines.push('write ' + reply.status + ' ' + (await reply.text()).trim());\n"
                             "    reply = await fetch(api);\n"
                             "    lines.push('reread ' + reply.status + ' ' + (await reply.text()).trim());\n"
                             "  } catch (error) { lines.push('error ' + error); }\n"
                             "  await report('webapp\\n' + lines.join('\\n'));\n"
                             "}\n"
                             "run();\n"
                             "</script>\n");

    Browser browser(chromium);
    ASSERT_TRUE(browser.open(webOrigin + "/webapp"));
    auto reports = site.awaitReports(3);
    browser.stop();
    ASSERT_EQ(reports.size(), 3u) << joined(reports) << browser.logTail();

    std::string webapp;
    int imagesFailed = 0;
    for (const auto& report : reports) {
      if (report.starts_with("webapp")) webapp = report;
      if (report == "image failed") ++imagesFailed;
    }
    EXPECT_EQ(imagesFailed, 2) << joined(reports);
    EXPECT_NE(webapp.find("read 200 {\"schema_version\":1,\"revision\":0,"), std::string::npos) << webapp;
    EXPECT_NE(webapp.find("write 200 {\"schema_version\":1,\"revision\":1,\"selected_weapon_id\":\"browser_cannon\"}"),
              std::string::npos)
        << webapp;
    EXPECT_NE(webapp.find("reread 200 {\"schema_version\":1,\"revision\":1,\"selected_weapon_id\":\"browser_cannon\"}"),
              std::string::npos)
        << webapp;

    auto pageRequests = bridge.recorder.seen("/mobile-pairing");
    ASSERT_EQ(pageRequests.size(), 2u) << "both images reached the Bridge";
    std::set<std::string> sites;
    for (const auto& request : pageRequests) {
      sites.insert(request.fetchSite);
      EXPECT_EQ(request.status, 403) << request.fetchSite;
    }
    EXPECT_EQ(sites, (std::set<std::string>{"cross-site", "same-site"}));
    EXPECT_EQ(bridge.listenCalls, 0) << "no LAN listener was opened";
    EXPECT_FALSE(bridge.manager.active(std::chrono::system_clock::now())) << "no session was started";

    for (const auto& request : bridge.recorder.seen("/api/v1/presentation/")) {
      EXPECT_EQ(request.origin, webOrigin) << request.method;
    }
  });
}

TEST(PairingBrowser, APageFromAnotherLANHostCannotReadTheStartReply) {
  TAVRIN_NEEDS_CHROMIUM(chromium);
  auto setup = vethWithAddress("192.168.77.2/24");
  setup.push_back({"addr", "add", "192.168.77.3/24", "dev", "lan0"});
  TAVRIN_IN_NETWORK_NAMESPACE(setup, [&] {
    Bridge bridge("https://web.example");
    Reply started = exchange("127.0.0.1", bridge.port, "POST", "/api/v1/mobile/pairing/start",
                             {{"Content-Type", "application/json"}}, R"({"schema_version":1,"edition":"Standard"})");
    ASSERT_EQ(started.status, 201) << started.body;
    auto before = bridge.current();
    ASSERT_TRUE(before.has_value());

    // The foreign host serves its page on the Bridge's HTTP pairing port number.
    TestSite site;
    const std::string pairingPort = std::to_string(bridge.manager.port());
    ASSERT_NE(site.listen(kForeignHost, pairingPort), 0);
    const std::string foreignOrigin = std::string("http://") + kForeignHost + ":" + pairingPort;
    site.page("/steal", std::string(kReportScript) +
                            "<script>\n"
                            "const bridge = '" + bridge.origin() + "';\n"
                            "async function attempt(name, request) {\n"
                            "  try { const reply = await request(); return name + ' read ' + reply.status + ' ' +\n"
                            "        (await reply.text()).slice(0, 80); }\n"
                            "  catch (error) { return name + ' blocked'; }\n"
                            "}\n"
                            "Promise.all([\n"
                            "  attempt('start', () => fetch(bridge + '/api/v1/mobile/pairing/start', {method: 'POST'})),\n"
                            "  attempt('start-json', () => fetch(bridge + '/api/v1/mobile/pairing/start', {method: 'POST',\n"
                            "      headers: {'Content-Type': 'application/json'},\n"
                            "      body: JSON.stringify({schema_version: 1, edition: 'Standard'})})),\n"
                            "  attempt('read', () => fetch(bridge + '/api/v1/presentation/weapon-selection')),\n"
                            "]).then(results => report(results.join('\\n')));\n"
                            "</script>\n");

    Browser browser(chromium);
    ASSERT_TRUE(browser.open(foreignOrigin + "/steal"));
    auto reports = site.awaitReports(1);
    browser.stop();
    ASSERT_EQ(reports.size(), 1u) << browser.logTail();
    EXPECT_EQ(reports[0], "start blocked\nstart-json blocked\nread blocked");

    // The browser did send them, with the foreign page's Origin, and the Bridge refused each.
    auto asked = bridge.recorder.seen("/api/v1/");
    std::set<std::string> kinds;
    for (const auto& request : asked) {
      if (request.origin != foreignOrigin) continue;
      kinds.insert(request.method + " " + request.target);
      EXPECT_EQ(request.status, 403) << request.method << " " << request.target;
    }
    EXPECT_TRUE(kinds.contains("POST /api/v1/mobile/pairing/start")) << "the simple start reached the Bridge";
    EXPECT_TRUE(kinds.contains("OPTIONS /api/v1/mobile/pairing/start")) << "the preflight reached the Bridge";
    EXPECT_TRUE(kinds.contains("GET /api/v1/presentation/weapon-selection"));
    auto after = bridge.current();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->descriptor.pairingToken, before->descriptor.pairingToken) << "the session was not replaced";
  });
}

TEST(PairingBrowser, ThePairingPageOpenedDirectlyShowsItsQRCode) {
  TAVRIN_NEEDS_CHROMIUM(chromium);
  TAVRIN_IN_NETWORK_NAMESPACE(vethWithAddress("192.168.77.2/24"), [&] {
    Bridge bridge("https://web.example");
    Browser browser(chromium);
    const std::string dom = browser.dumpDOM(bridge.origin() + "/mobile-pairing?edition=Standard");
    ASSERT_FALSE(dom.empty()) << browser.logTail();
    EXPECT_NE(dom.find("<h1>连接手机</h1>"), std::string::npos) << dom.substr(0, 2000);

    const std::string marker = "<img src=\"data:image/png;base64,";
    auto at = dom.find(marker);
    ASSERT_NE(at, std::string::npos) << dom.substr(0, 2000);
    auto end = dom.find('"', at + marker.size());
    auto png = core::base64Decode(std::string_view(dom).substr(at + marker.size(), end - at - marker.size()));
    ASSERT_TRUE(png.has_value());
    ASSERT_GT(png->size(), 24u);
    auto bigEndian = [&](std::size_t from) {
      return (static_cast<unsigned char>((*png)[from]) << 24) | (static_cast<unsigned char>((*png)[from + 1]) << 16) |
             (static_cast<unsigned char>((*png)[from + 2]) << 8) | static_cast<unsigned char>((*png)[from + 3]);
    };
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(bigEndian(16), 300u);
    EXPECT_EQ(bigEndian(20), 300u);
    EXPECT_NE(dom.find("alt=\"Tavrin 手机配对二维码\""), std::string::npos);

    auto pageRequests = bridge.recorder.seen("/mobile-pairing");
    ASSERT_EQ(pageRequests.size(), 1u);
    EXPECT_TRUE(pageRequests[0].hasFetchSite);
    EXPECT_EQ(pageRequests[0].fetchSite, "none") << "the browser's own navigation";
    EXPECT_EQ(pageRequests[0].status, 200);
    auto current = bridge.current();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->descriptor.edition, "Standard");
  });
}

// A PC with container and virtual machine networks: eight Docker-style bridges, docker0 and
// virbr0 sort before the LAN interface by name, and an unplugged interface is up but not running.
std::vector<std::vector<std::string>> lanBesideVirtualNetworks() {
  std::vector<std::vector<std::string>> setup = {
      {"link", "add", "enp3s0", "type", "veth", "peer", "name", "lan1"},
      {"addr", "add", "192.168.77.2/24", "dev", "enp3s0"},
      {"link", "set", "enp3s0", "up"},
      {"link", "set", "lan1", "up"},
      {"route", "add", "default", "via", "192.168.77.1", "dev", "enp3s0"},
      {"link", "add", "docker0", "type", "bridge"},
      {"link", "add", "veth1a2b3c", "type", "veth", "peer", "name", "ceth0"},
      {"link", "set", "veth1a2b3c", "master", "docker0"},
      {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
      {"link", "set", "veth1a2b3c", "up"},
      {"link", "set", "ceth0", "up"},
      {"link", "set", "docker0", "up"},
      {"link", "add", "eth9", "type", "veth", "peer", "name", "eth9p"},  // the peer stays down
      {"addr", "add", "10.99.0.2/24", "dev", "eth9"},
      {"link", "set", "eth9", "up"},
  };
  auto pair = [&](const std::string& name, const std::string& peer, const std::string& address) {
    setup.push_back({"link", "add", name, "type", "veth", "peer", "name", peer});
    setup.push_back({"addr", "add", address, "dev", name});
    setup.push_back({"link", "set", name, "up"});
    setup.push_back({"link", "set", peer, "up"});
  };
  for (int i = 0; i < 8; ++i) {
    pair("br-" + std::to_string(i) + "a1b2c3d4e5f", "brp" + std::to_string(i), "172." + std::to_string(18 + i) + ".0.1/16");
  }
  pair("virbr0", "virbrp0", "192.168.122.1/24");
  return setup;
}

TEST(PairingNetworks, TheLANWithTheDefaultRouteIsFirstAndInTheQRCodeBesideVirtualNetworks) {
  TAVRIN_IN_NETWORK_NAMESPACE(lanBesideVirtualNetworks(), [&] {
    Bridge bridge("https://web.example");
    Reply page = exchange("127.0.0.1", bridge.port, "GET", "/mobile-pairing?edition=Standard");
    ASSERT_EQ(page.status, 200) << page.body;
    auto current = bridge.current();
    ASSERT_TRUE(current.has_value());
    const auto& networks = current->descriptor.networks;
    ASSERT_EQ(networks.size(), kMaxNetworkCandidates);
    EXPECT_EQ(networks[0].interfaceName, "enp3s0");
    EXPECT_EQ(networks[0].address, kLANAddress);
    for (std::size_t i = 1; i < networks.size(); ++i) {
      EXPECT_TRUE(isVirtualBridgeName(networks[i].interfaceName)) << networks[i].interfaceName;
      EXPECT_NE(networks[i].interfaceName, "eth9") << "not running";
    }
    // The page preselects the LAN, and its QR code carries the LAN endpoint.
    EXPECT_NE(page.body.find("<a class=\"selected\" href=\"/mobile-pairing?network=0&edition=Standard&amp;"
                             "network-address=192.168.77.2\">enp3s0 · 192.168.77.2</a>"),
              std::string::npos)
        << page.body;
    EXPECT_TRUE(tray::trayPairingHandoffURL(0, current->descriptor, "web.example")
                    .starts_with("http://192.168.77.2:" + std::to_string(bridge.manager.port()) + "/mobile/Standard/#"));
    // The pairing certificate names the LAN address too: it is made after the cut, not before.
    auto tls = handshake(kLANAddress, bridge.manager.tlsPort(), TLS1_2_VERSION, 0);
    ASSERT_TRUE(tls.connected && tls.peerCertificate);
    std::vector<std::string> certified = {"127.0.0.1"};
    for (const auto& network : networks) certified.push_back(network.address);
    expectPairingCertificate(tls.peerCertificate.get(), certified);
  });
}

}  // namespace
}  // namespace tavrin::pairing::testing
