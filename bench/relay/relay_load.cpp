// Relay load: what the Bridge adds to a read of the game's web interface.
//
//   relay_load [-seconds=3] [-clients=1,4]
//
// Starts the simulated game interface and a Bridge router serving the relay routes on
// 127.0.0.1, then, for each client count, reads "/state" and "/indicators" for the given time
// directly from the simulator and through the Bridge (in alternating slices), each client on its
// own keep-alive connection. Prints requests per second and median / p99 latency per path, and the median the
// Bridge adds, all measured in the same run.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "extui-sim/simulator.h"
#include "extui/reader.h"
#include "extui/relay_routes.h"
#include "extui/resolver.h"
#include "gateway/origin_policy.h"
#include "gateway/pairing_gate.h"
#include "gateway/relay.h"
#include "http/client.h"
#include "http/listener.h"
#include "http/server.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stays all zeros apart from `failures` when no read succeeded. Failed reads count only there, not
// in the rate or the latencies.
struct Measurement {
  double requestsPerSecond = 0;
  double medianMicros = 0;
  double p99Micros = 0;
  std::size_t failures = 0;
};

// Latencies in microseconds of `clients` keep-alive clients reading `url` for `duration`.
std::vector<double> run(const std::string& url, int clients, Clock::duration duration, std::size_t& failures) {
  // One list per client, all made before the threads start, so each thread appends only to its own
  // list and needs no lock.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> threads;
  // One deadline shared by all clients and set before they start, so the untimed first read below
  // also uses up part of it.
  auto until = Clock::now() + duration;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      http::Client client(http::ClientOptions{std::chrono::milliseconds(5000), false, 1});
      http::ClientRequest request;
      request.url = url;
      request.headers.set("Origin", "https://app.example");
      // The reply is dropped and not timed, which keeps the cost of connecting out of the
      // latencies.
      client.fetch(core::Context(), request, 1 << 22);  // opens the connection
      while (Clock::now() < until) {
        auto start = Clock::now();
        auto reply = client.fetch(core::Context(), request, 1 << 22);
        auto micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // The clock has already stopped here. A failed read or a status other than 200 is counted
        // but leaves no latency, so quick errors cannot pull the median down.
        if (!reply || reply->status != 200) {
          ++failed;
          continue;
        }
        latencies[i].push_back(micros);
      }
    });
  }
  // The threads hold references to the locals above, so all must end before the lists are merged
  // or the function returns.
  for (auto& thread : threads) thread.join();
  // Adds instead of assigning, because `compare` passes the same counter for every slice of a
  // path.
  failures += failed;
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// Takes the latencies by value because it sorts them. `duration` is the time spent reading this
// one path over all its slices, not the time `compare` takes for both paths.
Measurement summarise(std::vector<double> all, std::size_t failures, std::chrono::seconds duration) {
  Measurement result;
  result.failures = failures;
  // Without this the index below would be `size() - 1` on an empty list, which wraps around.
  if (all.empty()) return result;
  std::sort(all.begin(), all.end());
  result.requestsPerSecond = all.size() / std::chrono::duration<double>(duration).count();
  // With an even count this is the upper of the two middle values: of 4 sorted latencies it takes
  // the third.
  result.medianMicros = all[all.size() / 2];
  // With 200 latencies the index is 198, the second largest; with 50 it is 49, the largest.
  result.p99Micros = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

// Direct and relayed reads in alternating slices, so that a change in the machine's load
// affects both alike.
std::pair<Measurement, Measurement> compare(const std::string& directURL, const std::string& relayedURL, int clients,
                                            std::chrono::seconds duration) {
  constexpr int slices = 10;
  // The cast to the clock's finer unit comes before the division: 3 s gives slices of 300 ms,
  // while 3 whole seconds divided by 10 would be 0. Each path gets ten slices, so one call reads
  // for about twice `duration`.
  auto slice = std::chrono::duration_cast<Clock::duration>(duration) / slices;
  std::vector<double> direct, relayed;
  std::size_t directFailures = 0, relayedFailures = 0;
  for (int i = 0; i < slices; ++i) {
    auto d = run(directURL, clients, slice, directFailures);
    direct.insert(direct.end(), d.begin(), d.end());
    auto r = run(relayedURL, clients, slice, relayedFailures);
    relayed.insert(relayed.end(), r.begin(), r.end());
  }
  // The percentiles come from the merged latencies of all slices, not from an average of
  // percentiles per slice.
  return {summarise(std::move(direct), directFailures, duration),
          summarise(std::move(relayed), relayedFailures, duration)};
}

void print(const char* label, const Measurement& m) {
  std::printf("  %-28s %9.0f req/s   median %7.1f us   p99 %7.1f us%s\n", label, m.requestsPerSecond, m.medianMicros,
              m.p99Micros, m.failures ? "   (failures!)" : "");
}

std::vector<int> parseClients(const std::string& text) {
  std::vector<int> counts;
  // For "1,4" the first pass reads "1" and moves `start` to 2; the second finds no comma, reads
  // the rest and stops. A comma at the end adds nothing, because `start` then equals the size.
  for (std::size_t start = 0; start < text.size();) {
    auto comma = text.find(',', start);
    counts.push_back(std::stoi(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  std::vector<int> clientCounts = {1, 4};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Both option names are 9 characters long with their "=", hence the same offset in both
    // branches.
    if (arg.starts_with("-seconds=")) seconds = std::stoi(arg.substr(9));
    else if (arg.starts_with("-clients=")) clientCounts = parseClients(arg.substr(9));
    else {
      std::fprintf(stderr, "usage: relay_load [-seconds=N] [-clients=1,4]\n");
      return 2;
    }
  }

  extuisim::Simulator simulator;
  http::Server game(simulator, http::ServerLimits{});
  // Port 0 lets the system pick a free port, so the real one is known only from the listener's
  // address.
  auto gameListener = http::listenTCP("127.0.0.1", "0");
  if (!gameListener) return 1;
  // Read before `serve` takes the listener over by move.
  std::string gameBase = "http://" + gameListener->address();
  if (!game.serve(std::move(*gameListener))) return 1;

  auto resolver = extui::newResolver({gameBase}, extui::newReader(extui::newProbeClient()), nullptr, 1s, 6750ms);
  if (!resolver) {
    std::fprintf(stderr, "resolver: %s\n", resolver.error().message().c_str());
    return 1;
  }
  // Locals are destroyed in reverse order, so the `bridge` server goes before the router, the
  // routes and the resolver it was built on.
  gateway::NoPairing pairing;
  gateway::OriginPolicy policy("https://app.example", pairing);
  extui::RelayRoutes routes(policy, **resolver);
  gateway::RelaySlots slots;
  routes.plugInto(slots);
  gateway::Relay router(policy, std::move(slots));
  http::Server bridge(router, http::ServerLimits{});
  auto bridgeListener = http::listenTCP("127.0.0.1", "0");
  if (!bridgeListener) return 1;
  std::string bridgeBase = "http://" + bridgeListener->address();
  if (!bridge.serve(std::move(*bridgeListener))) return 1;

  std::printf("relay load: %d s per measurement, game at %s, Bridge at %s\n", seconds, gameBase.c_str(),
              bridgeBase.c_str());
  for (int clients : clientCounts) {
    std::printf("%d client(s):\n", clients);
    for (const char* resource : {"state", "indicators"}) {
      // Both URLs name the same resource: "/state" on the simulator and "/api/v1/8111/state" on
      // the Bridge.
      auto [direct, relayed] = compare(gameBase + "/" + resource, bridgeBase + "/api/v1/8111/" + resource, clients,
                                       std::chrono::seconds(seconds));
      std::string directLabel = std::string("direct /") + resource;
      std::string relayedLabel = std::string("relayed /") + resource;
      print(directLabel.c_str(), direct);
      print(relayedLabel.c_str(), relayed);
      // This is the difference of two medians, not the median of differences: 100 us direct and
      // 150 us relayed print as +50.0 us and 1.50x.
      std::printf("  %-28s %+9.1f us at the median (%.2fx the direct read)\n", "added by the Bridge",
                  relayed.medianMicros - direct.medianMicros,
                  direct.medianMicros > 0 ? relayed.medianMicros / direct.medianMicros : 0.0);
    }
  }
  // The Bridge stops first, while the game it reads from is still serving. Each shutdown gets its
  // own deadline, one second from its call.
  bridge.shutdown(Clock::now() + 1s);
  game.shutdown(Clock::now() + 1s);
  (*resolver)->close();
  return 0;
}
