// Phone pairing sessions and the LAN listeners a phone reaches the Bridge through.
//
// The manager holds at most one pairing session (one edition of the mobile web app, a random ID,
// token and short code; the code lives five minutes, the session eight hours) and, from the first
// start on, the plain HTTP and HTTPS pairing listeners with their server and certificate. Every
// time is passed in by the caller, so tests drive the clock. All state is guarded by one
// reader/writer lock that every request takes briefly; the manager takes no other lock while
// holding it. Starts are serialised by a lock of their own, taken first, so that opening the
// listeners and making the certificate never hold up the requests.
//
// It is the gateway's `PairingGate`: the router's token gate and the Origin policy ask it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"
#include "gateway/pairing_gate.h"
#include "http/listener.h"
#include "http/message.h"
#include "http/server.h"
#include "pairing/network_candidates.h"

namespace tavrin::pairing {

inline constexpr std::string_view kStandardEdition = "Standard";
inline constexpr std::string_view kEnhancedEdition = "Enhanced";
// Exactly "Standard" or "Enhanced", case-sensitive.
bool validMobileEdition(std::string_view edition);

// The header a paired phone sends its token in.
inline constexpr std::string_view kPairingTokenHeader = "X-Tavrin-Mobile-Pairing";

// Describes the current session to the desktop side (start endpoints, tray page).
struct MobilePairingDescriptor {
  std::string edition;
  std::string bridgePairingID;
  std::string pairingToken;
  std::string pairingCode;       // "ABCD-EFGH", or "" once claimed
  std::string pairingExpiresAt;  // RFC 3339, the code's end
  std::string expiresAt;         // RFC 3339, the session's end
  std::vector<MobileNetworkCandidate> networks;

  // Compact JSON, members in the documented order, no trailing line feed.
  std::string toJSON() const;
};

// What a phone receives when it completes pairing.
struct MobilePairingCompletion {
  std::string edition;
  std::string bridgePairingID;
  std::string pairingToken;
  std::string expiresAt;

  std::string toJSON() const;
};

enum class PairingOutcome { completed, invalid, rateLimited, alreadyClaimed, unavailable };

struct PairingResult {
  PairingOutcome outcome = PairingOutcome::unavailable;
  MobilePairingCompletion completion;  // set only when completed
};

struct CurrentPairing {
  MobilePairingDescriptor descriptor;
  bool claimed = false;
};

// Error texts of the start operations that callers tell apart.
inline constexpr std::string_view kInvalidMobileEdition = "invalid mobile edition";
inline constexpr std::string_view kNoPrivateNetwork = "no private IPv4 network is available";
inline constexpr std::string_view kSelectedNetworkUnavailable = "selected network unavailable";
inline constexpr std::string_view kPairingRotationUnauthorized = "pairing rotation unauthorized";
inline constexpr std::string_view kPairingClosed = "mobile pairing closed";
bool isSelectedNetworkUnavailable(const core::Error& error);
bool isPairingRotationUnauthorized(const core::Error& error);

// How listeners are opened: network "tcp", address "0.0.0.0:0" in production.
using ListenOperation = std::function<core::Result<http::Listener>(std::string_view network, std::string_view address)>;
// How the reachable LAN addresses are found, given both pairing ports.
using NetworksOperation = std::function<core::Result<std::vector<MobileNetworkCandidate>>(int httpPort, int tlsPort)>;

// The platform's TCP listen behind `ListenOperation`.
core::Result<http::Listener> listenTCPAddress(std::string_view network, std::string_view address);

class MobilePairingManager : public gateway::PairingGate {
 public:
  MobilePairingManager(ListenOperation listen, NetworksOperation networks);
  ~MobilePairingManager() override;  // closes
  MobilePairingManager(const MobilePairingManager&) = delete;
  MobilePairingManager& operator=(const MobilePairingManager&) = delete;

  // Starts a session of `edition` (opening the listeners, with `handler` serving them, on the
  // first start) or, unless `force`, reuses the waiting session of that edition.
  core::Result<MobilePairingDescriptor> startEdition(http::Handler& handler, core::SystemTime now,
                                                     std::string_view edition, bool force);
  // A forced start for the tray page. A non-empty `presentedToken` must be the live session's
  // token; a non-empty `selectedAddress` must be one of the candidates' addresses.
  core::Result<MobilePairingDescriptor> rotateTrayEdition(http::Handler& handler, core::SystemTime now,
                                                          std::string_view edition, std::string_view selectedAddress,
                                                          std::string_view presentedToken);
  // The live session with fresh candidates; nullopt when there is none, the listeners are not
  // open or no candidate is found. Never creates or changes a session.
  std::optional<CurrentPairing> current(core::SystemTime now) const;

  // Completes the waiting session with a typed code; at most 8 wrong codes per client key in 60 s.
  PairingResult complete(std::string_view clientKey, std::string_view code, core::SystemTime now);
  // Completes the waiting session with its token (from the QR code).
  PairingResult claim(std::string_view token, core::SystemTime now);

  bool allowsEdition(std::string_view edition, core::SystemTime now) const;
  // The decimal text of either pairing port.
  bool isPairingPort(std::string_view port) const;

  // gateway::PairingGate
  bool usesPairingListener(const http::Request& request) const override;
  bool active(core::SystemTime now) const override;
  bool authorize(std::string_view token, core::SystemTime now) const override;
  // Only the page as served by the listener `request` arrived on: the scheme of that listener
  // (http plain, https TLS) and its private IPv4 local address and pairing port, while a session exists.
  bool allowPairingOrigin(std::string_view origin, const http::Request& request) const override;

  // Drops the session and closes the listeners and their server at once; every later start fails
  // with "mobile pairing closed". Waits for a start in progress. Idempotent; the ports keep their values.
  core::Status close();

  // The pairing ports, 0 before the first start.
  int port() const;
  int tlsPort() const;

 private:
  struct Session;
  struct Listeners;

  // The start steps, with `startMu_` held and `mu_` not.
  core::Result<MobilePairingDescriptor> startEditionSerialised(http::Handler& handler, core::SystemTime now,
                                                               std::string_view edition, bool force,
                                                               std::string_view selectedAddress);
  core::Status ensureListeners(http::Handler& handler);
  core::Result<std::unique_ptr<Listeners>> openListeners(http::Handler& handler, int& port, int& tlsPort);
  core::Result<MobilePairingDescriptor> replaceOrReuseSession(core::SystemTime now, std::string_view edition,
                                                              bool force, std::vector<MobileNetworkCandidate> candidates);
  bool liveLocked(core::SystemTime now) const;
  bool codeUsableLocked(core::SystemTime now) const;
  PairingResult claimLocked();

  std::mutex startMu_;  // one start at a time; taken before `mu_`, never while holding it
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Listeners> listeners_;
  int port_ = 0;
  int tlsPort_ = 0;
  std::unique_ptr<Session> session_;
  ListenOperation listen_;
  NetworksOperation networks_;
};

// The pairing server's limits: 2 s to read a request header, 15 s for the whole request, 15 s to
// write the reply, 15 s idle between requests, 16 384 header bytes, 64 connections per listener
// and 16 per remote address.
http::ServerLimits pairingServerLimits();

// The production manager: the platform's TCP listen and `privateIPv4Candidates`.
std::unique_ptr<MobilePairingManager> newMobilePairingManager();

// The local address the connection arrived on is not loopback, so it came through a LAN listener.
bool requestUsesLANListener(const http::Request& request);

}  // namespace tavrin::pairing
