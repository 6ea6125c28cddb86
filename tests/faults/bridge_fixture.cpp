/*
 * Support for tests that run a bridge program as a child process and talk to it over loopback TCP.
 * BridgeHome provides a throwaway directory and launches the program on a port the kernel picks,
 * readyPort reads that port from the program's output, and the port then goes to Connection,
 * exchange or cacheStatus. The other helpers take apart replies, cache status documents, files and
 * process figures. Many failures come back as a neutral value such as 0, an empty string, null or
 * -1 instead of an exception.
 */
#include "faults/bridge_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json/parse.hpp>

namespace tavrin::faults {

namespace fs = std::filesystem;

BridgeHome::BridgeHome() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-faults-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
  // the real directory name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  fs::create_directories(path_ + "/run");
  fs::create_directories(cacheDir());
}

BridgeHome::~BridgeHome() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  fs::remove_all(path_, ignored);
}

// The child's runtime and cache directories live under this object's path, so the BridgeHome has
// to outlive the process it returns.
std::unique_ptr<testing::ChildProcess> BridgeHome::start(const std::string& program,
                                                         std::vector<std::string> env) const {
  env.push_back("XDG_RUNTIME_DIR=" + path_ + "/run");
  env.push_back("XDG_CACHE_HOME=" + cacheDir());
  // Blank display names leave the child no X11 or Wayland session to open.
  env.push_back("DISPLAY=");
  env.push_back("WAYLAND_DISPLAY=");
  const char* buildDir = ::getenv("TAVRIN_BUILD_DIR");
  // Port 0 lets the kernel choose a free port, so concurrent runs do not collide. Without
  // TAVRIN_BUILD_DIR the program is looked up in the working directory.
  return std::make_unique<testing::ChildProcess>(std::string(buildDir ? buildDir : ".") + "/" + program,
                                                 std::vector<std::string>{"-listen=127.0.0.1:0"}, env);
}

// The field must include its colon: for "VmRSS:" the rest of the line is blanks, digits and " kB",
// and stol skips the blanks and stops after the digits. Returns 0 when the process or the field is
// absent.
long statusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

int readyPort(testing::ChildProcess& bridge) {
  std::smatch match;
  std::string line = bridge.waitForLine("Tavrin Bridge ready", 20s);
  if (!std::regex_search(line, match, std::regex(R"(address=127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(match[1]);
}

Connection::Connection(int port) {
  // Close-on-exec keeps child processes started later from inheriting the socket and holding the
  // connection open.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // -1 marks a dead connection; send, readReply and the destructor all test for it.
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would kill the test process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return fd_ >= 0;
}

// Returns one complete reply, or "" on timeout, error or a closed peer. The timeout covers the
// whole reply, not each read. Bytes beyond the first reply stay in pending_ for the next call.
std::string Connection::readReply(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto headerEnd = pending_.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      std::smatch match;
      std::string head = pending_.substr(0, headerEnd);
      std::size_t length = 0;
      if (std::regex_search(head, match, std::regex(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))"))) length = std::stoul(match[1]);
      // With the blank line at offset 40 and a length of 5, the reply is complete at 49 bytes. A
      // missing Content-Length counts as 0, so such a reply ends at its headers.
      if (pending_.size() >= headerEnd + 4 + length) {
        std::string reply = pending_.substr(0, headerEnd + 4 + length);
        pending_.erase(0, reply.size());
        return reply;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[16384];
    ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string request(const std::string& method, const std::string& target, int port, const std::string& body,
                    const char* origin) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (origin) text += std::string("Origin: ") + origin + "\r\n";
  // A PUT states its length even when the body is empty, so the server sees an explicit 0.
  if (!body.empty() || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::string exchange(int port, const std::string& method, const std::string& target, const std::string& body) {
  Connection connection(port);
  // The result can be ignored: if the connection failed, readReply returns "" as well.
  connection.send(request(method, target, port, body));
  return connection.readReply();
}

int statusOf(const std::string& reply) {
  // The prefix takes 9 characters and the code 3, hence the minimum of 12.
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string bodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Null stands for no reply, a status other than 200 or invalid JSON; mapEntry, mapState and
// passEnded all accept it.
boost::json::value cacheStatus(int port) {
  std::string reply = exchange(port, "GET", "/api/v1/cache/status");
  if (statusOf(reply) != 200) return nullptr;
  boost::system::error_code error;
  auto document = boost::json::parse(bodyOf(reply), error);
  return error ? boost::json::value(nullptr) : document;
}

boost::json::value mapEntry(const boost::json::value& status, std::string_view id) {
  if (!status.is_object()) return nullptr;
  for (const auto& map : status.at("maps").as_array()) {
    if (map.at("id").as_string() == id) return map;
  }
  return nullptr;
}

// An empty string means either no status document or no map with that id.
std::string mapState(const boost::json::value& status, std::string_view id) {
  auto map = mapEntry(status, id);
  return map.is_object() ? std::string(map.at("state").as_string()) : "";
}

// The state alone is not enough: "ready" without last_checked_at still counts as not ended.
bool passEnded(const boost::json::value& status) {
  if (!status.is_object() || !status.as_object().contains("last_checked_at")) return false;
  auto state = status.at("state").as_string();
  return state == "ready" || state == "degraded";
}

// A folder that cannot be opened gives an empty list. Directory order is unspecified, so callers
// should not rely on the order of names.
std::vector<std::string> filesEndingIn(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder, error)) {
    std::string name = item.path().filename().string();
    if (name.ends_with(suffix)) names.push_back(name);
  }
  return names;
}

// A missing file reads as "", just like an empty one; sizeOf tells them apart with -1 and 0.
std::string readWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

long long sizeOf(const std::string& file) {
  std::error_code error;
  auto size = fs::file_size(file, error);
  return error ? -1 : static_cast<long long>(size);
}

}  // namespace tavrin::faults
