// extui-sim: a simulated game web interface, so that the Bridge can be tried without the game.
//
//   extui-sim [-address=127.0.0.1] [-port=8111] [-mode=valid|invalid|slow|hang] [-delay=2000]
//
//   -address  loopback IP literal to listen on (default 127.0.0.1)
//   -port     port to listen on; 8111, 9222 and 10333 are the ones the Bridge probes; 0 lets the
//             system choose (default 8111)
//   -mode     valid: answer as the game does; invalid: another web server (HTML, no font);
//             slow: valid after -delay milliseconds each; hang: never answer (default valid)
//   -delay    milliseconds each reply waits in slow mode (default 2000)
//
// Flags take "-name=value", "-name value" or "--name". The bound address is printed on standard
// output; an interrupt or termination signal stops the tool.
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "extui-sim/simulator.h"
#include "http/listener.h"
#include "http/server.h"

namespace {

using namespace tavrin;

struct Flags {
  std::string address = "127.0.0.1";
  std::string port = "8111";
  extuisim::Mode mode = extuisim::Mode::valid;
  long delayMs = 2000;
};

void usage() {
  std::fputs("usage: extui-sim [-address=IP] [-port=N] [-mode=valid|invalid|slow|hang] [-delay=MS]\n", stderr);
}

std::optional<Flags> parseFlags(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with('-')) return std::nullopt;
    arg.erase(0, arg.starts_with("--") ? 2 : 1);
    auto equals = arg.find('=');
    if (equals != std::string::npos) {
      values[arg.substr(0, equals)] = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      values[arg] = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  Flags flags;
  for (const auto& [name, value] : values) {
    if (name == "address") flags.address = value;
    else if (name == "port") flags.port = value;
    else if (name == "mode" && extuisim::parseMode(value, flags.mode)) continue;
    else if (name == "delay") flags.delayMs = std::stol(value);
    else return std::nullopt;
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Flags> flags;
  try {
    flags = parseFlags(argc, argv);
  } catch (const std::exception&) {
  }
  if (!flags) {
    usage();
    return 2;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts

  auto listener = http::listenTCP(flags->address, flags->port);
  if (!listener) {
    std::fprintf(stderr, "extui-sim: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::string address = listener->address();

  extuisim::Simulator simulator(flags->mode, std::chrono::milliseconds(flags->delayMs));
  http::Server server(simulator, http::ServerLimits{});
  if (auto served = server.serve(std::move(*listener)); !served) {
    std::fprintf(stderr, "extui-sim: %s\n", served.error().message().c_str());
    return 1;
  }
  std::printf("extui-sim listening on http://%s/\n", address.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  return 0;
}
