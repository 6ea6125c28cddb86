#include "extui/resolver.h"

#include <boost/url/parse.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "extui/probe_checks.h"

namespace tavrin::extui {

namespace {

constexpr std::chrono::nanoseconds defaultRetryDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds defaultDiscoveryTimeout = std::chrono::milliseconds(6750);

core::Error closedError() { return core::Error("ExtUI resolver is closed", core::ErrorKind::closed); }

struct Candidate {
  std::string scheme;
  std::string host;
  std::string port;
};

// One discovery: its probes' context (with the discovery deadline) and the signal raised once
// it has finished. The result fields are guarded by the resolver's mutex.
struct Discovery {
  explicit Discovery(std::chrono::nanoseconds timeout)
      : probes(core::Context(), core::SteadyClock::now() +
                                    std::chrono::duration_cast<core::SteadyClock::duration>(timeout)) {}
  core::CancelSource probes;
  core::CancelSource finished;
  std::optional<Selection> selection;
  std::optional<core::Error> err;
};

// Blocks until either context has ended.
void waitForEither(const core::Context& first, const core::Context& second) {
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
  };
  auto signal = std::make_shared<Signal>();
  auto raise = [signal] {
    std::lock_guard lock(signal->mu);
    signal->raised = true;
    signal->cv.notify_all();
  };
  auto firstDone = first.onDone(raise);
  auto secondDone = second.onDone(raise);
  std::unique_lock lock(signal->mu);
  signal->cv.wait(lock, [&] { return signal->raised; });
}

std::string lowerCase(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isLoopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      auto address = url.host_ipv6_address();
      return address.is_loopback() || (address.is_v4_mapped() && address.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name:
      return url.encoded_host() == "localhost";
    default:
      return false;
  }
}

core::Result<Candidate> parseCandidate(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || lowerCase(parsed->scheme()) != "http" || parsed->has_userinfo() || parsed->has_query() ||
      parsed->has_fragment()) {
    return core::fail("ExtUI candidate must be an uncredentialed loopback HTTP origin", core::ErrorKind::invalid);
  }
  if (!isLoopbackHost(*parsed)) return core::fail("ExtUI candidate must use loopback", core::ErrorKind::invalid);
  if (parsed->port().empty()) return core::fail("ExtUI candidate port is required", core::ErrorKind::invalid);
  return Candidate{"http", std::string(parsed->encoded_host()), std::string(parsed->port())};
}

}  // namespace

struct Resolver::State {
  std::vector<Candidate> candidates;
  ReadFunc read;
  Clock now;
  std::chrono::nanoseconds retryDelay;
  std::chrono::nanoseconds discoveryTimeout;

  std::mutex mu;  // guards everything below
  std::shared_ptr<Discovery> discovery;
  bool closed = false;
  std::optional<Selection> selected;
  std::uint64_t generation = 0;
  core::SteadyClock::time_point nextProbe;
  std::optional<core::Error> lastError;
};

namespace {

using State = Resolver::State;

std::string candidateURL(const Candidate& candidate, std::string_view path) {
  return candidate.scheme + "://" + candidate.host + ":" + candidate.port + std::string(path);
}

core::Status verifyJSON(State& state, const core::Context& context, const Candidate& candidate,
                        std::string_view path) {
  auto reply = state.read(context, candidateURL(candidate, path), probeJSONLimit);
  if (!reply) return std::unexpected(reply.error());
  return checkProbeJSON(path, reply->contentType, reply->body);
}

core::Status verifyFont(State& state, const core::Context& context, const Candidate& candidate) {
  auto reply = state.read(context, candidateURL(candidate, "/icons.ttf"), probeFontLimit);
  if (!reply) return std::unexpected(reply.error());
  return checkProbeFont(reply->body);
}

// The three probes of one candidate, in order; the first failure decides.
bool verify(State& state, const core::Context& context, const Candidate& candidate) {
  if (context.done() || !verifyJSON(state, context, candidate, "/map_info.json")) return false;
  if (context.done() || !verifyJSON(state, context, candidate, "/indicators")) return false;
  return !context.done() && verifyFont(state, context, candidate);
}

void record(State& state, Discovery& discovery, const std::optional<Candidate>& found) {
  const core::Context& probes = discovery.probes.context();
  std::lock_guard lock(state.mu);
  if (state.closed) {
    discovery.err = closedError();
  } else if (found) {
    Selection selection{found->scheme, found->host, found->port, ++state.generation};
    discovery.selection = selection;
    state.selected = selection;
    state.nextProbe = {};
    state.lastError.reset();
  } else {
    discovery.err = probes.done() ? probes.err()->wrap("War Thunder ExtUI discovery deadline")
                                  : core::Error("War Thunder ExtUI is unavailable", core::ErrorKind::notFound);
    state.lastError = discovery.err;
    state.nextProbe = state.now() + std::chrono::duration_cast<core::SteadyClock::duration>(state.retryDelay);
  }
  state.discovery.reset();
}

void publish(State& state, Discovery& discovery, const std::optional<Candidate>& found) {
  record(state, discovery, found);
  // Outside the lock: waiters called back from here read the outcome under it.
  discovery.finished.cancel();
}

void discover(const std::shared_ptr<State>& state, const std::shared_ptr<Discovery>& discovery) {
  const core::Context& probes = discovery->probes.context();
  std::optional<Candidate> found;
  for (const auto& candidate : state->candidates) {
    if (probes.done()) break;
    if (verify(*state, probes, candidate)) {
      if (!probes.done()) found = candidate;
      break;
    }
  }
  publish(*state, *discovery, found);
  discovery->probes.cancel();
}

// Starts a discovery task; the caller holds the lock.
std::shared_ptr<Discovery> startDiscovery(const std::shared_ptr<State>& state) {
  auto discovery = std::make_shared<Discovery>(state->discoveryTimeout);
  state->discovery = discovery;
  try {
    std::thread([state, discovery] { discover(state, discovery); }).detach();
  } catch (const std::system_error& error) {
    state->discovery.reset();
    discovery->err = core::Error(std::string("ExtUI discovery could not start: ") + error.what());
    discovery->finished.cancel();
  }
  return discovery;
}

// The answer known without waiting, or the discovery whose end decides it.
std::variant<core::Result<Selection>, std::shared_ptr<Discovery>> answerOrDiscovery(
    const std::shared_ptr<State>& state, const core::Context& caller) {
  std::lock_guard lock(state->mu);
  if (auto err = caller.err()) return core::fail(*err);
  if (state->closed) return core::fail(closedError());
  if (state->selected) return *state->selected;
  if (state->lastError && state->now() < state->nextProbe) return core::fail(*state->lastError);
  return state->discovery ? state->discovery : startDiscovery(state);
}

core::Result<Selection> outcome(State& state, const Discovery& discovery) {
  std::lock_guard lock(state.mu);
  if (state.closed) return core::fail(closedError());
  if (discovery.selection) return *discovery.selection;  // even when invalidated meanwhile
  return core::fail(*discovery.err);
}

}  // namespace

std::vector<std::string> defaultCandidates() {
  return {"http://127.0.0.1:8111", "http://127.0.0.1:9222", "http://127.0.0.1:10333"};
}

core::Status validateCandidate(std::string_view url) {
  auto candidate = parseCandidate(url);
  if (!candidate) return std::unexpected(candidate.error());
  return core::ok();
}

core::Result<std::unique_ptr<Resolver>> newResolver(const std::vector<std::string>& candidates, ReadFunc read,
                                                    Clock now, std::chrono::nanoseconds retryDelay,
                                                    std::chrono::nanoseconds discoveryTimeout) {
  if (candidates.empty()) return core::fail("ExtUI candidates are required", core::ErrorKind::invalid);
  auto state = std::make_shared<State>();
  for (const auto& text : candidates) {
    auto candidate = parseCandidate(text);
    if (!candidate) return std::unexpected(candidate.error());
    state->candidates.push_back(std::move(*candidate));
  }
  if (!read) return core::fail("ExtUI bounded reader is required", core::ErrorKind::invalid);
  state->read = std::move(read);
  state->now = now ? std::move(now) : Clock([] { return core::SteadyClock::now(); });
  state->retryDelay = retryDelay > std::chrono::nanoseconds::zero() ? retryDelay : defaultRetryDelay;
  state->discoveryTimeout =
      discoveryTimeout > std::chrono::nanoseconds::zero() ? discoveryTimeout : defaultDiscoveryTimeout;
  return std::make_unique<Resolver>(std::move(state));
}

Resolver::~Resolver() { close(); }

core::Result<Selection> Resolver::resolve(const core::Context& caller) {
  auto answer = answerOrDiscovery(state_, caller);
  if (auto* known = std::get_if<core::Result<Selection>>(&answer)) return std::move(*known);
  auto discovery = std::get<std::shared_ptr<Discovery>>(std::move(answer));
  waitForEither(caller, discovery->finished.context());
  if (auto err = caller.err()) return core::fail(*err);
  return outcome(*state_, *discovery);
}

void Resolver::resolveLater(const core::Context& caller, SelectionCallback done) {
  auto answer = answerOrDiscovery(state_, caller);
  if (auto* known = std::get_if<core::Result<Selection>>(&answer)) return done(std::move(*known));
  auto discovery = std::get<std::shared_ptr<Discovery>>(std::move(answer));
  // Whichever ends first, the caller's context or the discovery, answers; the other finds it done.
  struct Waiter {
    std::atomic<bool> answered{false};
    SelectionCallback done;
    core::CallbackHandle callerWatch;
    core::CallbackHandle discoveryWatch;
    void answer(core::Result<Selection> result) {
      if (answered.exchange(true)) return;
      // Let go of the caller's state now: the other watch may stay registered for a while.
      auto callback = std::move(done);
      done = nullptr;
      callback(std::move(result));
    }
  };
  auto waiter = std::make_shared<Waiter>();
  waiter->done = std::move(done);
  waiter->callerWatch = caller.onDone([waiter, caller] { waiter->answer(core::fail(*caller.err())); });
  waiter->discoveryWatch = discovery->finished.context().onDone([waiter, discovery, state = state_] {
    if (!waiter->answered) waiter->answer(outcome(*state, *discovery));
  });
}

bool Resolver::invalidate(const std::optional<Selection>& selection) {
  if (!selection) return false;
  std::lock_guard lock(state_->mu);
  const auto& current = state_->selected;
  if (!current || current->generation != selection->generation || current->scheme != selection->scheme ||
      current->hostPort() != selection->hostPort()) {
    return false;
  }
  state_->selected.reset();
  state_->nextProbe = {};
  state_->lastError.reset();
  return true;
}

void Resolver::close() {
  std::shared_ptr<Discovery> discovery;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->selected.reset();
    state_->lastError = closedError();
    discovery = state_->discovery;
  }
  if (discovery) {
    discovery->probes.cancel();
    discovery->finished.context().wait();
  }
}

}  // namespace tavrin::extui
