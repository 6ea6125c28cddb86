// The server's request reading on arbitrary bytes: one connection to a real server carries the
// input, and the real connection code reads the heads, chunked bodies and trailers, decides the
// framing, and answers through a handler that reads each body. The input ends with the client's
// half of the connection closed.
//
// The process must live, every reply must start with a status line, and no bytes after a reply
// that closed the connection may be answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/fuzz_check.h"
#include "core/log.h"
#include "http/server.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

void readingHandler(http::ResponseWriter& response, http::Request& request) {
  auto body = http::readBody(request, 64 * 1024);
  response.write(body ? "read " + std::to_string(body->size()) : "unread");
}

struct Served {
  http::FunctionHandler handler{readingHandler};
  std::unique_ptr<http::Server> server;
  int port = 0;

  Served() {
    core::Logger::process().setSink([](std::string_view) {});
    http::ServerLimits limits;
    limits.readHeaderTimeout = 300ms;
    limits.readTimeout = 300ms;
    limits.writeTimeout = 1000ms;
    limits.idleTimeout = 300ms;
    server = std::make_unique<http::Server>(handler, limits);
    auto listener = http::listenTCP("127.0.0.1", "0");
    FUZZ_CHECK(listener.has_value(), "a loopback listener");
    port = listener->port();
    FUZZ_CHECK(server->serve(std::move(*listener)).has_value(), "serving");
  }
};

// Sends the input, closes the sending half and reads until the server closes.
std::string exchange(int port, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    while (!input.empty()) {
      auto sent = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      input.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Served served;
  std::string received = exchange(served.port, fuzz::asText(data, size));
  FUZZ_CHECK(received.empty() || received.starts_with("HTTP/1.1 "), "a reply starts with its status line");
  // A reply that says it closes the connection is the last one.
  auto close = received.find("\r\nConnection: close\r\n");
  if (close != std::string::npos) {
    FUZZ_CHECK(received.find("HTTP/1.1 ", close) == std::string::npos, "nothing is answered after a closing reply");
  }
  return 0;
}
