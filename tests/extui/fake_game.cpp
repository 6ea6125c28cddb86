/*
 * Serves the fake game over a real HTTP server, with this object as the handler. Each request is
 * recorded first, then answered by the override for its path or else by the simulator. Server
 * threads and the test share the overrides and the record under mu_.
 */
#include "extui/fake_game.h"

#include <stdexcept>

#include "http/listener.h"

namespace tavrin::extui::testing {

FakeGame::FakeGame(const std::string& port) {
  auto listener = http::listenTCP("127.0.0.1", port);
  if (!listener) throw std::runtime_error(listener.error().message());
  port_ = std::to_string(listener->port());
  server_ = std::make_unique<http::Server>(*this, http::ServerLimits{});
  if (auto served = server_->serve(std::move(*listener)); !served) throw std::runtime_error(served.error().message());
}

FakeGame::~FakeGame() { stop(); }

// Runs a second time from the destructor when a test has already stopped the game.
void FakeGame::stop() { server_->close(); }

void FakeGame::on(const std::string& path, http::HandlerFunc handler) {
  std::lock_guard lock(mu_);
  overrides_[path] = std::move(handler);
}

void FakeGame::reply(const std::string& path, std::string contentType, std::string body) {
  on(path, [contentType = std::move(contentType), body = std::move(body)](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", contentType);
    w.header().set("X-Game-Header", "not relayed");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    w.write(body);
  });
}

std::vector<SeenRequest> FakeGame::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeGame::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // The query is dropped before comparing, so /gamechat?lastId=0 counts for /gamechat.
  for (const auto& seen : requests_) n += seen.target.substr(0, seen.target.find('?')) == path;
  return n;
}

void FakeGame::serveHTTP(http::ResponseWriter& response, http::Request& request) {
  // The handler is copied out and run without mu_, so one that blocks for seconds does not stall
  // requests() or count().
  http::HandlerFunc handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({request.method, request.target, request.headers.get("Accept")});
    if (auto found = overrides_.find(request.path); found != overrides_.end()) handler = found->second;
  }
  if (handler) {
    handler(response, request);
  } else {
    simulator_.serveHTTP(response, request);
  }
}

}  // namespace tavrin::extui::testing
