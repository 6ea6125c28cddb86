#include "extui/relay_routes.h"

#include <future>

#include "http/recorder.h"

namespace tavrin::extui {

namespace {

constexpr std::string_view allowedMethods = "GET, OPTIONS";
constexpr std::string_view allowedHeaders = "Accept, X-Tavrin-Mobile-Pairing";
constexpr int attempts = 2;

// A deferred reply for a caller that waits: it records the reply, which the caller then writes.
class WaitedReply : public http::DeferredReply {
 public:
  struct Outcome {
    http::ResponseRecorder recorder;
    std::promise<void> finished;
    explicit Outcome(bool head) : recorder(head) {}
  };

  WaitedReply(http::EventLoop& loop, std::shared_ptr<Outcome> outcome) : loop_(loop), outcome_(std::move(outcome)) {}
  ~WaitedReply() override { finish(); }

  http::ResponseWriter& response() override { return outcome_->recorder; }
  void finish() override {
    if (!finished_.exchange(true)) outcome_->finished.set_value();
  }
  http::EventLoop& loop() override { return loop_; }

 private:
  http::EventLoop& loop_;
  std::shared_ptr<Outcome> outcome_;
  std::atomic<bool> finished_{false};
};

}  // namespace

// One relay request: each attempt resolves the game's endpoint and reads the route from it; the
// steps continue on the reply's event loop whichever thread they were answered on.
class RelayCall : public std::enable_shared_from_this<RelayCall> {
 public:
  RelayCall(RelayRoutes& routes, const RouteDefinition& route, const core::Context& context,
            std::shared_ptr<http::DeferredReply> reply)
      : routes_(routes), route_(route), context_(context), reply_(std::move(reply)) {}

  void attempt() {
    started_ = routes_.currentTime();
    selection_.reset();
    routes_.upstream_.resolveLater(context_, [self = shared_from_this()](core::Result<Selection> selection) {
      self->reply_->loop().dispatch([self, selection = std::move(selection)]() mutable {
        self->onResolved(std::move(selection));
      });
    });
  }

 private:
  void onResolved(core::Result<Selection> selection) {
    if (!selection) return failed(selection.error());
    selection_ = *selection;
    fetchExtUI(routes_.client_, reply_->loop(), context_, *selection_, route_,
               [self = shared_from_this()](core::Result<RelayPayload> payload) { self->onRead(std::move(payload)); });
  }

  void onRead(core::Result<RelayPayload> payload) {
    if (!payload) return failed(payload.error());
    routes_.diagnostics_.recovered(route_.upstreamPath, *selection_, elapsed());
    auto& response = reply_->response();
    response.header().set("Content-Type", payload->contentType);
    response.header().set("Content-Length", std::to_string(payload->body.size()));
    response.writeHeader(200);
    response.write(payload->body);
    reply_->finish();
  }

  void failed(const core::Error& error) {
    auto& diagnostics = routes_.diagnostics_;
    if (auto gone = context_.err()) {
      // The browser went away: nobody is left to answer.
      diagnostics.failed(route_.upstreamPath, selection_, elapsed(), relayErrorKind(*gone, true), false);
      reply_->response().abandon();
      return reply_->finish();
    }
    bool invalidated = routes_.upstream_.invalidate(selection_);
    std::string_view kind = relayErrorKind(error, false);
    if (!selection_) kind = kind == "upstream_timeout" ? "discovery_timeout" : "discovery";
    diagnostics.failed(route_.upstreamPath, selection_, elapsed(), kind, invalidated);
    if (++attempt_ < attempts) return attempt();
    http::errorReply(reply_->response(), 502, "8111 unavailable");
    reply_->finish();
  }

  std::chrono::nanoseconds elapsed() const { return routes_.currentTime() - started_; }

  RelayRoutes& routes_;
  const RouteDefinition& route_;
  core::Context context_;
  std::shared_ptr<http::DeferredReply> reply_;
  int attempt_ = 0;
  core::SteadyClock::time_point started_;
  std::optional<Selection> selection_;
};

RelayRoutes::RelayRoutes(const gateway::OriginPolicy& policy, GameUpstream& upstream, Clock now)
    : policy_(policy), upstream_(upstream), now_(now), diagnostics_(std::move(now)) {}

RelayRoutes::~RelayRoutes() = default;

bool RelayRoutes::isRoute(std::string_view path) const { return findRoute(path) != nullptr; }

void RelayRoutes::plugInto(gateway::RelaySlots& slots) {
  slots.isRelayRoute = [this](std::string_view path) { return isRoute(path); };
  slots.relayRoute = [this](http::ResponseWriter& response, http::Request& request) { serve(response, request); };
  slots.relayRouteDeferred = [this](http::Request& request, const std::shared_ptr<http::DeferredReply>& reply) {
    serveDeferred(request, reply);
  };
}

void RelayRoutes::serveDeferred(http::Request& request, const std::shared_ptr<http::DeferredReply>& reply) {
  auto& response = reply->response();
  const RouteDefinition* route = findRoute(request.path);
  if (!route) {
    http::errorReply(response, 404, "not found");
  } else if (request.method == "OPTIONS") {
    policy_.answerPreflight(response, request, allowedMethods, allowedHeaders);
  } else if (request.method != "GET") {
    gateway::methodNotAllowed(response, allowedMethods);
  } else if (!policy_.allowOrigin(response, request)) {
    http::errorReply(response, 403, "origin forbidden");
  } else {
    return std::make_shared<RelayCall>(*this, *route, request.context, reply)->attempt();
  }
  reply->finish();
}

void RelayRoutes::serve(http::ResponseWriter& response, http::Request& request) {
  auto& loop = waitingCallersLoop();
  auto outcome = std::make_shared<WaitedReply::Outcome>(request.method == "HEAD");
  outcome->recorder.header() = response.header();
  auto finished = outcome->finished.get_future();
  loop.post([this, &request, reply = std::make_shared<WaitedReply>(loop, outcome)] { serveDeferred(request, reply); });
  finished.wait();
  const auto& recorded = outcome->recorder;
  if (recorded.abandoned()) return response.abandon();
  response.header() = recorded.headers();
  if (!recorded.headerWritten()) return;
  response.writeHeader(recorded.status());
  response.write(recorded.body());
}

http::EventLoop& RelayRoutes::waitingCallersLoop() {
  std::lock_guard lock(loopMu_);
  if (!waitingCallersLoop_) waitingCallersLoop_ = std::make_unique<http::EventLoopThread>();
  return waitingCallersLoop_->loop();
}

}  // namespace tavrin::extui
