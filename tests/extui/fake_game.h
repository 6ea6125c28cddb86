// A game web interface on 127.0.0.1 for relay tests: the simulator's resources, any path of
// which a test may replace, on a port of the system's choice or a given one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extui-sim/simulator.h"
#include "http/message.h"
#include "http/server.h"

namespace tavrin::extui::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string accept;
};

class FakeGame : public http::Handler {
 public:
  // Listens on 127.0.0.1:`port` ("0": the system chooses).
  explicit FakeGame(const std::string& port = "0");
  ~FakeGame() override;

  const std::string& port() const { return port_; }
  std::string candidate() const { return "http://127.0.0.1:" + port_; }

  // Answers `path` with `handler` instead of the simulator.
  void on(const std::string& path, http::HandlerFunc handler);
  // Answers `path` with status 200, `contentType` and `body`.
  void reply(const std::string& path, std::string contentType, std::string body);
  std::vector<SeenRequest> requests() const;
  // Requests for `path` so far.
  std::size_t count(const std::string& path) const;

  // Closes the listener and every connection: the game has quit.
  void stop();

  void serveHTTP(http::ResponseWriter& response, http::Request& request) override;

 private:
  extuisim::Simulator simulator_;
  mutable std::mutex mu_;
  std::map<std::string, http::HandlerFunc> overrides_;
  std::vector<SeenRequest> requests_;
  std::string port_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace tavrin::extui::testing
