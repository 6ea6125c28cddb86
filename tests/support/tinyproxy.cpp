/*
 * Runs a real tinyproxy as a child process on a loopback port. The constructor makes a folder,
 * picks a port, writes the configuration, starts the program and then connects to the port until
 * that works; a missing folder or program ends it early with running_ still false. The destructor
 * ends the process before it removes the folder, because the configuration and the log live there.
 */
#include "support/tinyproxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

#include "support/eventually.h"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kProgram = "/usr/bin/tinyproxy";
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(5);

// create_directory returns false for a name that already exists, so a returned folder was made by
// this call. After 16 taken names the path is empty, which the constructor checks.
std::filesystem::path makeFolder() {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto folder = std::filesystem::temp_directory_path() / ("tavrin-tinyproxy-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder)) return folder;
  }
  return {};
}

// A port nothing listens on now. Another process may take it before tinyproxy does; the start
// then fails and the test says so.
std::uint16_t freePort() {
  asio::io_context io;
  // Port 0 lets the system choose a free port; the acceptor closes on return and gives it up for
  // tinyproxy.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  return !error;
}

void writeConfiguration(const std::filesystem::path& file, std::uint16_t port, const std::filesystem::path& log,
                        const std::vector<std::uint16_t>& connectPorts) {
  std::ofstream out(file);
  out << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Allow 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 16\n"
      << "LogLevel Info\n"
      << "LogFile \"" << log.string() << "\"\n"
      << "DisableViaHeader Yes\n"
      << "ConnectPort 443\n";
  for (auto allowed : connectPorts) out << "ConnectPort " << allowed << "\n";
}

}  // namespace

std::string Tinyproxy::program() { return std::filesystem::exists(kProgram) ? kProgram : ""; }

Tinyproxy::Tinyproxy(const std::vector<std::uint16_t>& connectPorts) {
  folder_ = makeFolder();
  if (folder_.empty() || program().empty()) return;
  port_ = freePort();
  auto configuration = folder_ / "tinyproxy.conf";
  writeConfiguration(configuration, port_, folder_ / "tinyproxy.log", connectPorts);
  // With -d tinyproxy stays in the foreground, so the child held here is the proxy itself and gets
  // the destructor's SIGTERM.
  process_ = std::make_unique<ChildProcess>(program(), std::vector<std::string>{"-d", "-c", configuration.string()});
  running_ = eventually([&] { return accepts(port_); }, kStartLimit);
}

Tinyproxy::~Tinyproxy() {
  if (process_) {
    process_->signal(SIGTERM);
    process_->waitForExit(kStopLimit);
    process_.reset();  // kills it if it did not end in time
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Gives an empty string when there is no log file yet.
std::string Tinyproxy::log() const {
  std::ifstream in(folder_ / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tavrin::testing
