/*
 * Pairs a phone on the local network with the bridge through one session at a time. The first
 * start opens a plain and a TLS listener; each start then makes or reuses a session with an id, a
 * token and a short-lived code. The code or the token claims the session once, and from then on
 * the token authorizes requests until the session expires or is replaced. `startMu_` keeps starts,
 * rotations and the close apart, while `mu_` guards the session, the ports and the listeners. Code
 * that needs both takes `startMu_` first.
 */
#include "pairing/mobile_pairing.h"

#include "platform/address_text.h"  // inet_pton and inet_ntop

#include <charconv>
#include <map>
#include <mutex>

#include "core/json_writer.h"
#include "gateway/origin_policy.h"
#include "http/server.h"
#include "pairing/origin_text.h"
#include "pairing/pairing_certificate.h"
#include "pairing/pairing_codes.h"

namespace tavrin::pairing {

namespace {

constexpr auto kCodeLifetime = std::chrono::seconds(300);
constexpr auto kSessionLifetime = std::chrono::seconds(28800);
constexpr auto kFailureWindow = std::chrono::seconds(60);
constexpr std::size_t kFailureLimit = 8;
constexpr int kMobilePairingProtocol = 7;

// The listeners are opened on port 0, so the port the system picked has to be read back from the
// address.
core::Result<int> listenerPort(const http::Listener& listener) {
  std::string address = listener.address();
  auto split = http::splitHostPort(address);
  if (!split) return core::fail("address " + address + ": missing port in address", core::ErrorKind::invalid);
  int port = 0;
  const std::string& text = split->port;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // `from_chars` stops at the first character that is no digit and reports success, so "80a" would
  // pass as 80 without the test of `end`.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return core::fail("parse port " + text + ": invalid syntax", core::ErrorKind::invalid);
  }
  return port;
}

// A host that denotes an IPv4 address in 10/8, 172.16/12 or 192.168/16 (an IPv4-mapped IPv6
// literal denotes one too).
bool isPrivateIPv4Host(const std::string& host) {
  if (isPrivateIPv4(host)) return true;
  in6_addr address{};
  if (inet_pton(AF_INET6, host.c_str(), &address) != 1 || !IN6_IS_ADDR_V4MAPPED(&address)) return false;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
  return isPrivateIPv4(text);
}

}  // namespace

bool validMobileEdition(std::string_view edition) { return edition == kStandardEdition || edition == kEnhancedEdition; }

// Both errors are recognised by their whole message, so they must reach the caller unchanged; any
// added text would break the match.
bool isSelectedNetworkUnavailable(const core::Error& error) { return error.message() == kSelectedNetworkUnavailable; }
bool isPairingRotationUnauthorized(const core::Error& error) { return error.message() == kPairingRotationUnauthorized; }

std::string MobilePairingDescriptor::toJSON() const {
  core::JsonWriter json;
  json.beginObject()
      .key("schema_version").integer(1)
      .key("mobile_pairing_protocol").integer(kMobilePairingProtocol)
      .key("edition").string(edition)
      .key("bridge_pairing_id").string(bridgePairingID)
      .key("pairing_token").string(pairingToken)
      .key("pairing_code").string(pairingCode)
      .key("pairing_expires_at").string(pairingExpiresAt)
      .key("expires_at").string(expiresAt)
      .key("networks").beginArray();
  for (const auto& candidate : networks) {
    json.beginObject()
        .key("interface").string(candidate.interfaceName)
        .key("address").string(candidate.address)
        .key("endpoint").string(candidate.endpoint)
        .key("tls_endpoint").string(candidate.tlsEndpoint)
        .endObject();
  }
  json.endArray().endObject();
  return json.text();
}

std::string MobilePairingCompletion::toJSON() const {
  core::JsonWriter json;
  json.beginObject()
      .key("schema_version").integer(1)
      .key("edition").string(edition)
      .key("bridge_pairing_id").string(bridgePairingID)
      .key("pairing_token").string(pairingToken)
      .key("expires_at").string(expiresAt)
      .endObject();
  return json.text();
}

// Guarded by the manager's `mu_`. A claim and the failure counts change it in place; a new start
// swaps in a whole new one, so failures counted against the old session do not carry over.
struct MobilePairingManager::Session {
  std::string edition;
  std::string id;
  std::string token;
  std::string code;  // normalised; empty once claimed
  core::SystemTime codeExpiresAt;
  core::SystemTime expiresAt;
  bool claimed = false;
  // `std::less<>` lets `complete` look a client up by string_view. A client's outdated times are
  // dropped only when that client tries again.
  std::map<std::string, std::vector<core::SystemTime>, std::less<>> failures;  // client key → failed attempts

  MobilePairingDescriptor descriptor(std::vector<MobileNetworkCandidate> networks) const {
    return {edition, id, token, formatPairingCode(code), core::formatRFC3339(codeExpiresAt),
            core::formatRFC3339(expiresAt), std::move(networks)};
  }
  MobilePairingCompletion completion() const { return {edition, id, token, core::formatRFC3339(expiresAt)}; }
};

// The server serving both pairing listeners; the listeners themselves belong to it once served.
struct MobilePairingManager::Listeners {
  std::unique_ptr<http::Server> server;
};

core::Result<http::Listener> listenTCPAddress(std::string_view network, std::string_view address) {
  if (network != "tcp") return core::fail("listen " + std::string(network) + ": unknown network", core::ErrorKind::invalid);
  auto split = http::splitHostPort(address);
  if (!split) return core::fail("listen tcp " + std::string(address) + ": missing port in address", core::ErrorKind::invalid);
  return http::listenTCP(split->host, split->port);
}

MobilePairingManager::MobilePairingManager(ListenOperation listen, NetworksOperation networks)
    : listen_(std::move(listen)), networks_(std::move(networks)) {}

MobilePairingManager::~MobilePairingManager() { close(); }

std::unique_ptr<MobilePairingManager> newMobilePairingManager() {
  return std::make_unique<MobilePairingManager>(listenTCPAddress, privateIPv4Candidates);
}

core::Result<MobilePairingDescriptor> MobilePairingManager::startEdition(http::Handler& handler, core::SystemTime now,
                                                                         std::string_view edition, bool force) {
  std::lock_guard serial(startMu_);
  return startEditionSerialised(handler, now, edition, force, {});
}

core::Result<MobilePairingDescriptor> MobilePairingManager::rotateTrayEdition(http::Handler& handler,
                                                                              core::SystemTime now,
                                                                              std::string_view edition,
                                                                              std::string_view selectedAddress,
                                                                              std::string_view presentedToken) {
  std::lock_guard serial(startMu_);
  {
    // Only starts replace the session, and they wait for `startMu_`: the token still proves the
    // session when it is replaced below.
    std::shared_lock lock(mu_);
    // Checked here as well as in `ensureListeners`, so a closed manager reports that it is closed
    // and not that the token is wrong.
    if (closed_) return core::fail(std::string(kPairingClosed));
    // `liveLocked` has to come first: it also establishes that `session_` is not null before its
    // token is read.
    if (!presentedToken.empty() && !(liveLocked(now) && constantTimeEquals(presentedToken, session_->token))) {
      return core::fail(std::string(kPairingRotationUnauthorized));
    }
  }
  // Forced, so a rotation makes a new session even when the current code could still be used.
  return startEditionSerialised(handler, now, edition, true, selectedAddress);
}

core::Result<MobilePairingDescriptor> MobilePairingManager::startEditionSerialised(http::Handler& handler,
                                                                                   core::SystemTime now,
                                                                                   std::string_view edition, bool force,
                                                                                   std::string_view selectedAddress) {
  // Tested before the listeners are opened, so an unknown edition opens no port.
  if (!validMobileEdition(edition)) return core::fail(std::string(kInvalidMobileEdition));
  // `handler` is used only by the start that opens the listeners; later starts keep serving with
  // the first one.
  if (auto ready = ensureListeners(handler); !ready) return core::fail(ready.error());

  int port = 0;
  int tlsPort = 0;
  {
    std::shared_lock lock(mu_);
    port = port_;
    tlsPort = tlsPort_;
  }
  auto candidates = networks_(port, tlsPort);
  if (!candidates || candidates->empty()) {
    return core::fail(std::string(selectedAddress.empty() ? kNoPrivateNetwork : kSelectedNetworkUnavailable));
  }
  // The selected address only has to be among the candidates. The descriptor still lists all of
  // them.
  if (!selectedAddress.empty()) {
    bool found = false;
    for (const auto& candidate : *candidates) found = found || candidate.address == selectedAddress;
    if (!found) return core::fail(std::string(kSelectedNetworkUnavailable));
  }
  // Reached only after every network check has passed, so a start that fails earlier leaves the
  // current session untouched.
  return replaceOrReuseSession(now, edition, force, std::move(*candidates));
}

// Opens the listeners unless they are open. The slow steps (listening, finding the networks,
// making the key and certificate) run without `mu_`; `startMu_` keeps other starts and `close` out.
core::Status MobilePairingManager::ensureListeners(http::Handler& handler) {
  {
    std::shared_lock lock(mu_);
    if (closed_) return core::fail(std::string(kPairingClosed));
    if (listeners_) return core::ok();
  }
  int port = 0;
  int tlsPort = 0;
  auto opened = openListeners(handler, port, tlsPort);
  if (!opened) return core::fail(opened.error());
  // Stored under one lock, so a reader finds either no ports yet or both ports of the same
  // opening.
  std::unique_lock lock(mu_);
  listeners_ = std::move(*opened);
  port_ = port;
  tlsPort_ = tlsPort;
  return core::ok();
}

core::Result<MobilePairingDescriptor> MobilePairingManager::replaceOrReuseSession(
    core::SystemTime now, std::string_view edition, bool force, std::vector<MobileNetworkCandidate> candidates) {
  std::unique_lock lock(mu_);
  if (closed_) return core::fail(std::string(kPairingClosed));
  // A repeated start for the same edition gets the same code and the same expiry times while the
  // code is unclaimed and in date, so a code already on display keeps working. The test of
  // `session_` must precede the members read after it.
  bool reusable = !force && session_ && session_->edition == edition && !session_->claimed &&
                  !session_->code.empty() && codeUsableLocked(now);
  if (reusable) return session_->descriptor(std::move(candidates));

  // All random values are made before `session_` is touched, so a failure here leaves the old
  // session in force.
  auto id = randomBase64URL(24);
  if (!id) return core::fail(id.error());
  auto token = randomBase64URL(32);
  if (!token) return core::fail(token.error());
  auto code = randomPairingCode();
  if (!code) return core::fail(code.error());

  auto session = std::make_unique<Session>();
  session->edition = std::string(edition);
  session->id = std::move(*id);
  session->token = std::move(*token);
  // Stored in normalised form because `complete` normalises what the phone sends before comparing;
  // `descriptor` formats it again for display.
  session->code = normalizePairingCode(*code);
  // Both times count from `now`: a start at 12:00:00 gives a code good until 12:05:00 and a
  // session good until 20:00:00.
  session->codeExpiresAt = now + kCodeLifetime;
  session->expiresAt = now + kSessionLifetime;
  // Ends the old session at once: its token, its code and its failure counts go with it, and the
  // checks below see only the new one.
  session_ = std::move(session);
  return session_->descriptor(std::move(candidates));
}

core::Result<std::unique_ptr<MobilePairingManager::Listeners>> MobilePairingManager::openListeners(
    http::Handler& handler, int& port, int& tlsPort) {
  auto plain = listen_("tcp", "0.0.0.0:0");
  if (!plain) return core::fail(plain.error().wrap("mobile listener failed"));
  auto plainPort = listenerPort(*plain);
  if (!plainPort) return core::fail(plainPort.error());

  auto second = listen_("tcp", "0.0.0.0:0");
  if (!second) return core::fail(second.error().wrap("mobile TLS listener failed"));
  auto secondPort = listenerPort(*second);
  if (!secondPort) return core::fail(secondPort.error());

  // Returning early closes both listeners through their destructors.
  auto candidates = networks_(*plainPort, *secondPort);
  if (!candidates) return core::fail(candidates.error());
  if (candidates->empty()) return core::fail(std::string(kNoPrivateNetwork));

  // Made for the addresses just found, and before anything is served, so a failure up to here has
  // not exposed the handler.
  auto certificate = generatePairingCertificate(pairingCertificateIPs(*candidates));
  if (!certificate) return core::fail(certificate.error().wrap("mobile TLS certificate failed"));
  auto tls = makePairingTLSContext(*certificate);
  if (!tls) return core::fail(tls.error().wrap("mobile TLS certificate failed"));

  auto listeners = std::make_unique<Listeners>();
  listeners->server = std::make_unique<http::Server>(handler, pairingServerLimits());
  if (auto served = listeners->server->serve(std::move(*plain)); !served) {
    return core::fail(served.error().wrap("mobile listener failed"));
  }
  // The server keeps its own reference to the TLS context.
  if (auto served = listeners->server->serve(std::move(*second), tls->get()); !served) {
    // The plain listener is already being served by now; returning destroys `listeners` and the
    // server with it.
    return core::fail(served.error().wrap("mobile TLS listener failed"));
  }
  // Written only on full success, so the caller never gets the ports of an opening that failed.
  port = *plainPort;
  tlsPort = *secondPort;
  return listeners;
}

// The caller holds `mu_`. A true result also proves that `session_` is set, which callers rely on
// before reading it. At exactly `expiresAt` the session is no longer live.
bool MobilePairingManager::liveLocked(core::SystemTime now) const { return session_ && now < session_->expiresAt; }

bool MobilePairingManager::codeUsableLocked(core::SystemTime now) const {
  return liveLocked(now) && now < session_->codeExpiresAt;
}

std::optional<CurrentPairing> MobilePairingManager::current(core::SystemTime now) const {
  CurrentPairing current;
  int port = 0;
  int tlsPort = 0;
  {
    std::shared_lock lock(mu_);
    if (!liveLocked(now) || port_ <= 0 || tlsPort_ <= 0) return std::nullopt;
    // Copied under the lock with an empty network list that is filled in below. A start that
    // replaces the session meanwhile cannot mix its values into this answer.
    current = {session_->descriptor({}), session_->claimed};
    port = port_;
    tlsPort = tlsPort_;
  }
  // The interfaces are listed without the lock, which every request takes.
  auto candidates = networks_(port, tlsPort);
  if (!candidates || candidates->empty()) return std::nullopt;
  current.descriptor.networks = std::move(*candidates);
  return current;
}

// The caller holds `mu_` exclusively and has found the session live and unclaimed.
PairingResult MobilePairingManager::claimLocked() {
  session_->claimed = true;
  PairingResult result{PairingOutcome::completed, session_->completion()};
  // The code is spent. `claimed` and the empty code each keep `replaceOrReuseSession` from handing
  // this session out again.
  session_->code.clear();
  return result;
}

PairingResult MobilePairingManager::complete(std::string_view clientKey, std::string_view code, core::SystemTime now) {
  // Exclusive, and held from the test of `claimed` through the claim itself, so two phones sending
  // the right code together cannot both succeed.
  std::unique_lock lock(mu_);
  if (!codeUsableLocked(now)) return {PairingOutcome::unavailable, {}};
  if (session_->claimed) return {PairingOutcome::alreadyClaimed, {}};

  std::vector<core::SystemTime> recent;
  if (auto found = session_->failures.find(clientKey); found != session_->failures.end()) {
    for (auto at : found->second) {
      // A failure exactly 60 seconds old no longer counts.
      if (now - at < kFailureWindow) recent.push_back(at);
    }
  }
  // Tested before the code, so even the right one is refused while eight failures are recent. The
  // refused attempt is not recorded and does not lengthen the wait. Example: failures at seconds 0
  // to 7 block the client until second 60, when the first drops out and seven remain.
  if (recent.size() >= kFailureLimit) {
    session_->failures.insert_or_assign(std::string(clientKey), std::move(recent));
    return {PairingOutcome::rateLimited, {}};
  }
  // Both sides are normalised, and the constant-time comparison keeps its duration from telling
  // how much of a guess was right.
  if (constantTimeEquals(normalizePairingCode(code), session_->code)) {
    session_->failures.erase(std::string(clientKey));
    return claimLocked();
  }
  recent.push_back(now);
  // Stores the pruned list with this failure added, so a client's list holds at most eight times.
  session_->failures.insert_or_assign(std::string(clientKey), std::move(recent));
  return {PairingOutcome::invalid, {}};
}

// The other way to claim, with the token in place of the code. It is bound to the code's lifetime
// too: after 300 seconds it returns `unavailable` although the session itself lives on.
PairingResult MobilePairingManager::claim(std::string_view token, core::SystemTime now) {
  std::unique_lock lock(mu_);
  if (!codeUsableLocked(now)) return {PairingOutcome::unavailable, {}};
  if (session_->claimed) return {PairingOutcome::alreadyClaimed, {}};
  if (!constantTimeEquals(token, session_->token)) return {PairingOutcome::invalid, {}};
  return claimLocked();
}

bool MobilePairingManager::active(core::SystemTime now) const {
  std::shared_lock lock(mu_);
  return liveLocked(now);
}

// Needs a live session but no claim, so the app's files can be served before the code has been
// entered.
bool MobilePairingManager::allowsEdition(std::string_view edition, core::SystemTime now) const {
  std::shared_lock lock(mu_);
  return validMobileEdition(edition) && liveLocked(now) && session_->edition == edition;
}

// Unlike `allowsEdition` this needs the claim: the token in a descriptor authorizes nothing until
// then. Once claimed, only the session's own expiry counts, not the code's.
bool MobilePairingManager::authorize(std::string_view token, core::SystemTime now) const {
  std::shared_lock lock(mu_);
  return liveLocked(now) && session_->claimed && !token.empty() && constantTimeEquals(token, session_->token);
}

bool MobilePairingManager::isPairingPort(std::string_view port) const {
  std::shared_lock lock(mu_);
  if (port.empty()) return false;
  // Compared as text, so "080" does not match port 80. The tests for more than 0 keep "0" from
  // matching before the listeners are open.
  return (port_ > 0 && port == std::to_string(port_)) || (tlsPort_ > 0 && port == std::to_string(tlsPort_));
}

bool MobilePairingManager::allowPairingOrigin(std::string_view origin, const http::Request& request) const {
  auto parts = parseOrigin(origin);
  if (!parts || parts->scheme != (request.tls ? "https" : "http")) return false;
  auto page = http::splitHostPort(parts->hostPort);
  auto local = http::splitHostPort(request.localAddress);
  if (!page || !local || page->host != local->host || page->port != local->port) return false;
  if (!isPrivateIPv4Host(page->host)) return false;
  // Taken only now, because the checks above use nothing shared.
  std::shared_lock lock(mu_);
  if (port_ <= 0 || tlsPort_ <= 0 || !session_) return false;
  return page->port == std::to_string(request.tls ? tlsPort_ : port_);
}

bool requestUsesLANListener(const http::Request& request) {
  if (request.localAddress.empty()) return false;
  auto split = http::splitHostPort(request.localAddress);
  return split && !gateway::isLoopbackHost(split->host);
}

bool MobilePairingManager::usesPairingListener(const http::Request& request) const {
  if (requestUsesLANListener(request)) return true;
  auto split = http::splitHostPort(request.localAddress);
  return split && isPairingPort(split->port);
}

// Final: `closed_` is not reset, so later starts fail. A second call, such as the destructor's
// after an explicit close, finds no listeners and does nothing more.
core::Status MobilePairingManager::close() {
  std::unique_ptr<Listeners> listeners;
  {
    // After a start in progress, so that no listener it opens outlives the close.
    std::lock_guard serial(startMu_);
    std::unique_lock lock(mu_);
    closed_ = true;
    session_.reset();
    // Moved out so that the server can be closed after this block has released both locks.
    listeners = std::move(listeners_);
  }
  // Closed outside both locks: a request still in the server may be waiting for one of them.
  if (listeners && listeners->server) listeners->server->close();
  return core::ok();
}

int MobilePairingManager::port() const {
  std::shared_lock lock(mu_);
  return port_;
}

int MobilePairingManager::tlsPort() const {
  std::shared_lock lock(mu_);
  return tlsPort_;
}

}  // namespace tavrin::pairing
