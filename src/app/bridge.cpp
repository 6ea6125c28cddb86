#include "app/bridge.h"

#include <tavrin/build_config.h>

#include <cstdio>
#include <thread>

#include "app/closers.h"
#include "app/command_line.h"
#include "app/stop_requests.h"
#include "core/log.h"
#include "extui/relay_routes.h"
#include "extui/routes.h"
#include "extui/startup.h"
#include "gateway/listen_config.h"
#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/server.h"
#include "platform/instance.h"
#include "platform/stop_signals.h"
#include "presentation/presentation_handlers.h"
#include "presentation/presentation_state.h"
#include "tray/tray.h"

namespace tavrin::app {

namespace {

constexpr auto shutdownGrace = std::chrono::seconds(3);

core::Logger& logger() { return core::Logger::process(); }

http::ServerLimits loopbackServerLimits() {
  http::ServerLimits limits;
  limits.readHeaderTimeout = std::chrono::seconds(2);
  limits.readTimeout = std::chrono::seconds(600);
  limits.writeTimeout = std::chrono::seconds(600);
  limits.idleTimeout = std::chrono::seconds(15);
  limits.maxHeaderBytes = 16384;
  return limits;
}

struct ValidSettings {
  std::string listen;
  std::string allowedOrigin;
};

// Steps 1 to 3: a malformed command line or setting ends the process before anything is claimed.
std::variant<ValidSettings, int> readSettings(const std::string& program, const std::vector<std::string>& args) {
  const std::string defaultOrigin = build::webOrigin;
  auto parsed = parseCommandLine(args, defaultOrigin);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(usageText(program, defaultOrigin).c_str(), stderr);
    return 0;
  }
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "%s\n%s", error->message.c_str(), usageText(program, defaultOrigin).c_str());
    return 2;
  }
  auto& settings = std::get<Settings>(parsed);
  if (settings.listen != "auto") {
    if (auto valid = gateway::validateLoopbackListener(settings.listen); !valid) {
      logger().error("invalid listener configuration", {{"error", valid.error().message()}});
      return 2;
    }
  }
  auto origin = gateway::validateOrigin(settings.allowedOrigin);
  if (!origin) {
    logger().error("invalid browser origin", {{"error", origin.error().message()}});
    return 2;
  }
  return ValidSettings{settings.listen, *origin};
}

}  // namespace

int runBridge(const std::string& program, const std::vector<std::string>& args) {
  auto settings = readSettings(program, args);
  if (auto* status = std::get_if<int>(&settings)) return *status;
  const auto& [listenAddress, allowedOrigin] = std::get<ValidSettings>(settings);

  StopRequests stopRequests;
  platform::forwardStopSignals([&stopRequests](int signal) { stopRequests.deliverSignal(signal); });

  Closers closers;
  auto claim = platform::claimBridgeInstance();
  if (!claim) {
    logger().error("Bridge instance check failed", {{"error", claim.error().message()}});
    return 1;
  }
  if (!claim->claimed) {
    logger().info("Tavrin Bridge is already running");
    return 0;
  }
  closers.add(claim->release);

  auto newResolver = extui::newDefaultResolver();
  if (!newResolver) {
    logger().error("invalid ExtUI resolver configuration", {{"error", newResolver.error().message()}});
    return 2;
  }
  std::shared_ptr<extui::Resolver> resolver = std::move(*newResolver);
  closers.add([resolver] { resolver->close(); });

  auto presentationState = presentation::newPresentationState();
  if (!presentationState) {
    logger().error("presentation state unavailable", {{"error", presentationState.error().message()}});
    return 1;
  }

  gateway::NoPairing pairing;
  gateway::OriginPolicy policy(allowedOrigin, pairing);
  gateway::RelaySlots slots;
  presentation::PresentationHandlers presentationHandlers(policy, **presentationState);
  presentationHandlers.plugInto(slots);
  extui::RelayRoutes relayRoutes(policy, *resolver, extui::newRelayClient());
  relayRoutes.plugInto(slots);
  gateway::Relay relay(policy, std::move(slots));

  http::Server server(relay, loopbackServerLimits());
  auto listener = gateway::listenBridge(listenAddress);
  if (!listener) {
    logger().error("gateway listener failed", {{"error", listener.error().message()}});
    return 1;
  }
  const std::string boundAddress = listener->address();
  if (auto serving = server.serve(std::move(*listener)); !serving) {
    logger().error("gateway listener failed", {{"error", serving.error().message()}});
    return 1;
  }
  logger().info("Tavrin Bridge ready", {{"address", boundAddress}});

  auto trayStarted = tray::startTray(tray::defaultTrayConfig(boundAddress, [&] { stopRequests.requestExit(); }));
  if (!trayStarted) {
    logger().warn("notification area icon unavailable", {{"error", trayStarted.error().message()}});
  } else {
    std::shared_ptr<tray::TrayController> trayController = std::move(*trayStarted);
    closers.add([trayController] { trayController->close(); });
  }

  std::thread shutdownTask([&] {
    stopRequests.waitForFirst();
    resolver->close();
    server.shutdown(std::chrono::steady_clock::now() + shutdownGrace);
  });

  auto served = server.wait();
  if (!served && !served.error().is(core::ErrorKind::closed)) {
    logger().error("gateway stopped unexpectedly", {{"error", served.error().message()}});
    std::fflush(stderr);
    std::_Exit(1);
  }
  shutdownTask.join();
  closers.runAll();
  return 0;
}

}  // namespace tavrin::app
