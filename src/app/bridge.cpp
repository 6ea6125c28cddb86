/*
 * Takes the process from its arguments to its exit status. Settings are checked first, then the
 * instance claim, resolver, store, presentation state and pairing manager are obtained, and only
 * after that does the listener open. Those objects meet in Handlers, whose relay answers both on
 * loopback and on the pairing listeners. Steps that must run at the end are registered with
 * Closers, so an early return unwinds what was already started. While serving, the main thread
 * blocks in the server's wait, and a second thread turns the first stop request into a shutdown
 * that releases it.
 */
#include "app/bridge.h"

#include <tavrin/build_config.h>

#include <cstdio>
#include <thread>

#include "app/closers.h"
#include "app/command_line.h"
#include "app/log_destination.h"
#include "app/stop_requests.h"
#include "core/log.h"
#include "extui/relay_routes.h"
#include "extui/routes.h"
#include "extui/startup.h"
#include "gateway/listen_config.h"
#include "gateway/origin_policy.h"
#include "gateway/relay.h"
#include "http/server.h"
#include "pairing/asset_proxy.h"
#include "pairing/mobile_pairing.h"
#include "pairing/pairing_endpoints.h"
#include "platform/instance.h"
#include "platform/stop_signals.h"
#include "presentation/presentation_handlers.h"
#include "presentation/presentation_state.h"
#include "terrain/cache_api.h"
#include "terrain/store.h"
#include "tray/pairing_page.h"
#include "tray/tray.h"

namespace tavrin::app {

namespace {

constexpr auto shutdownGrace = std::chrono::seconds(3);

core::Logger& logger() { return core::Logger::process(); }

// The server's defaults are the loopback listener's limits.
http::ServerLimits loopbackServerLimits() { return http::ServerLimits{}; }

// The listen text is either "auto" or an address that passed the loopback check; the origin is the
// value validateOrigin returned, not the text as typed.
struct ValidSettings {
  std::string listen;
  std::string allowedOrigin;
};

// A malformed command line or setting ends the process before anything is claimed.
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
  // "auto" is not an address, so it skips the check and reaches listenBridge unchanged.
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

// The pairing listeners serve the same router as loopback, but the handlers that open them are
// built before the router exists.
class RouterReference : public http::Handler {
 public:
  // Must run before the first request arrives: both serving methods dereference the pointer
  // without a check.
  void bind(http::Handler& router) { router_ = &router; }
  void serveHTTP(http::ResponseWriter& response, http::Request& request) override {
    router_->serveHTTP(response, request);
  }
  bool serveDeferred(http::Request& request, const std::shared_ptr<http::DeferredReply>& reply) override {
    return router_->serveDeferred(request, reply);
  }

 private:
  http::Handler* router_ = nullptr;
};

// Every handler of the router and the objects behind them, alive while the server runs.
struct Handlers {
  // Members are built in declaration order, so that order matters: policy needs pairingManager,
  // and relay comes last because slots() uses the members before it. The manager argument is moved
  // from at once, which is why later initialisers read the member instead.
  Handlers(const std::string& allowedOrigin, extui::Resolver& resolver, presentation::PresentationState& presentation,
           std::shared_ptr<terrain::LocalDataStore> store, std::shared_ptr<pairing::MobilePairingManager> manager)
      : pairingManager(std::move(manager)),
        policy(allowedOrigin, *pairingManager),
        pairingEndpoints(*pairingManager, policy),
        trayPairingPage(*pairingManager, routerReference),
        assetProxy(*pairingManager),
        presentationHandlers(policy, presentation),
        cacheAPI(policy, std::move(store)),
        relayRoutes(policy, resolver),
        relay(policy, slots()) {
    routerReference.bind(relay);
    pairingEndpoints.setListenerHandler(relay);
  }

  // Runs inside the initialiser of relay, so a handler plugged in here has to be declared above
  // relay. The cache slot captures this, so the object must stay at its address while the relay
  // can be called.
  gateway::RelaySlots slots() {
    gateway::RelaySlots slots;
    pairingEndpoints.plugInto(slots);
    trayPairingPage.plugInto(slots);
    assetProxy.plugInto(slots);
    presentationHandlers.plugInto(slots);
    slots.cache = [this](http::ResponseWriter& w, http::Request& r) { cacheAPI.serve(w, r); };
    relayRoutes.plugInto(slots);
    return slots;
  }

  std::shared_ptr<pairing::MobilePairingManager> pairingManager;
  gateway::OriginPolicy policy;
  RouterReference routerReference;
  pairing::PairingEndpoints pairingEndpoints;
  tray::TrayMobilePairing trayPairingPage;
  pairing::MobileAppAssetProxy assetProxy;
  presentation::PresentationHandlers presentationHandlers;
  terrain::CacheAPI cacheAPI;
  extui::RelayRoutes relayRoutes;
  gateway::Relay relay;
};

// A null result is a normal outcome: the program goes on, and runBridge tests the pointer before
// starting the store or waiting for it.
std::shared_ptr<terrain::LocalDataStore> openStoreOrRunWithout() {
  auto store = terrain::openDefaultLocalDataStore();
  if (store) return *store;
  logger().warn("local data store unavailable", {{"error", store.error().message()}});
  return nullptr;
}

}  // namespace

int runBridge(const std::string& program, const std::vector<std::string>& args) {
  // Declared first so that it is destroyed last, after the closers and the server have had their
  // chance to log.
  LogDestination logDestination;
  auto settings = readSettings(program, args);
  if (auto* status = std::get_if<int>(&settings)) return *status;
  const auto& [listenAddress, allowedOrigin] = std::get<ValidSettings>(settings);

  StopRequests stopRequests;
  // Declared after the queue it calls, so that it ends first.
  platform::StopSignalForwarding stopSignals([&stopRequests](int signal) { stopRequests.deliverSignal(signal); });

  // On an early return this is destroyed after the handlers and server declared below it, so the
  // steps hold shared pointers or copies instead of references to those later locals.
  Closers closers;
  auto claim = platform::claimBridgeInstance();
  if (!claim) {
    logger().error("Bridge instance check failed", {{"error", claim.error().message()}});
    return 1;
  }
  if (!claim->claimed) {
    // A clean end (status 0): the autostart entry and the unit start it while one already runs.
    if (claim->holderAddress.empty()) {
      logger().info("Tavrin Bridge is already running", {{"address", "not yet known: it is starting"}});
    } else {
      logger().info("Tavrin Bridge is already running", {{"address", claim->holderAddress}});
    }
    return 0;
  }
  // Registered first and therefore run last: the instance claim is given up only after the tray,
  // store, pairing manager and resolver have ended.
  closers.add(claim->release);

  auto newResolver = extui::newDefaultResolver();
  if (!newResolver) {
    logger().error("invalid ExtUI resolver configuration", {{"error", newResolver.error().message()}});
    return 2;
  }
  std::shared_ptr<extui::Resolver> resolver = std::move(*newResolver);
  closers.add([resolver] { resolver->close(); });

  std::shared_ptr<terrain::LocalDataStore> store = openStoreOrRunWithout();

  auto presentationState = presentation::newPresentationState();
  if (!presentationState) {
    logger().error("presentation state unavailable", {{"error", presentationState.error().message()}});
    return 1;
  }
  std::shared_ptr<pairing::MobilePairingManager> pairingManager = pairing::newMobilePairingManager();
  Handlers handlers(allowedOrigin, *resolver, **presentationState, store, pairingManager);
  closers.add([pairingManager] { pairingManager->close(); });

  http::Server server(handlers.relay, loopbackServerLimits());
  auto listener = gateway::listenBridge(listenAddress);
  if (!listener) {
    logger().error("gateway listener failed", {{"error", listener.error().message()}});
    return 1;
  }
  // Read before the listener is moved into the server on the next step.
  const std::string boundAddress = listener->address();
  if (auto serving = server.serve(std::move(*listener)); !serving) {
    logger().error("gateway listener failed", {{"error", serving.error().message()}});
    return 1;
  }
  logger().info("Tavrin Bridge ready", {{"address", boundAddress}});
  claim->recordAddress(boundAddress);

  auto storeContext = std::make_shared<core::CancelSource>();
  if (store) store->start(storeContext->context());
  // Cancelling has to come before waiting, since the wait is for work that this cancellation tells
  // to stop.
  closers.add([storeContext, store] {
    storeContext->cancel();
    if (store) store->waitStopped();
  });

  // Choosing exit in the tray feeds the same queue as the stop signals, so both take one shutdown
  // path. Failure to start the icon is only a warning.
  auto trayStarted = tray::startTray(tray::defaultTrayConfig(boundAddress, [&] { stopRequests.requestExit(); }));
  if (!trayStarted) {
    logger().warn("notification area icon unavailable", {{"error", trayStarted.error().message()}});
  } else {
    std::shared_ptr<tray::TrayController> trayController = std::move(*trayStarted);
    closers.add([trayController] { trayController->close(); });
  }

  // Started after the last early return, because destroying a thread that is still joinable
  // terminates the process. The deadline is computed once the resolver has closed, so that step
  // does not use up the three seconds. The resolver is closed again by its closer, so close must
  // accept a second call.
  std::thread shutdownTask([&] {
    stopRequests.waitForFirst();
    resolver->close();
    server.shutdown(std::chrono::steady_clock::now() + shutdownGrace);
  });

  auto served = server.wait();
  // The closed error is the expected result after a shutdown; other errors mean that serving broke
  // off by itself.
  if (!served && !served.error().is(core::ErrorKind::closed)) {
    logger().error("gateway stopped unexpectedly", {{"error", served.error().message()}});
    resolver->close();
    // The shutdown thread may still be waiting for a stop request here, so joining it could block
    // forever. _Exit skips destructors and closers, hence the explicit flush.
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Joined first because the thread uses the server and resolver by reference. The closers then
  // run while the handlers still exist, and their destructor later finds an empty list.
  shutdownTask.join();
  closers.runAll();
  return 0;
}

}  // namespace tavrin::app
