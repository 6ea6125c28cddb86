// The loopback pairing page at "/mobile-pairing": starts or reuses a pairing session, shows its QR
// code (the handoff URL for the chosen edition and LAN address), the edition and network choice,
// the code's expiry, and a form that replaces the session. Plain server-side HTML without script,
// served only to clients on this machine; all state is the pairing manager's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/relay.h"
#include "http/message.h"
#include "pairing/mobile_pairing.h"

namespace tavrin::tray {

// What the page shows.
struct TrayPairingPage {
  std::string title;
  std::string message;
  std::string expiry;   // RFC 3339, as the descriptor gives it
  std::string qrImage;  // a "data:" URL, or empty
  std::vector<pairing::MobileNetworkCandidate> networks;
  int selectedIndex = 0;  // negative when the chosen address is gone
  std::string selectedAddress;
  std::string pairingToken;  // empty: no rotation form
  std::string edition;
};

// The "edition" query parameter: absent gives "Enhanced"; nullopt when repeated or not an edition.
std::optional<std::string> selectedTrayPairingEdition(const http::Request& request);
// The chosen candidate: by "network-address" (exactly one value; -1 when no candidate has it),
// else by "network" (0 when absent, unreadable or out of range).
int selectedPairingNetwork(const http::Request& request, const std::vector<pairing::MobileNetworkCandidate>& networks);
// Pins a choice made by index to its address with a 302; true when it answered.
bool redirectIndexedPairingNetwork(http::ResponseWriter& response, const http::Request& request,
                                   const std::vector<pairing::MobileNetworkCandidate>& networks, int selectedIndex);
// "rotate=1" once, and no query keys but "rotate", "edition", "network", "network-address".
bool trayPairingRotationRequest(const http::Request& request);
// An "http" Origin on a loopback host, equal to the request's Host.
bool sameOriginTrayPairingRequest(const http::Request& request);
// The browser says another page asked: "Sec-Fetch-Site" is present and neither "none" (the user
// opened the address) nor "same-origin". Without the header (curl, older browsers) false.
bool crossSiteFetch(const http::Request& request);

// The text of the QR code for the candidate at `selectedIndex`. `siteHost` is the web app site's
// host (and port), used by the Enhanced edition.
std::string trayPairingHandoffURL(int selectedIndex, const pairing::MobilePairingDescriptor& descriptor,
                                  std::string_view siteHost);

// Headers, status 200 and, unless `head`, the page.
void writeTrayPairingPage(http::ResponseWriter& response, bool head, TrayPairingPage page);

// "有效至本机时间 HH:MM:SS" in the local time zone; "短时间内有效" for a text that is not RFC 3339.
std::string formatPairingExpiry(std::string_view rfc3339);

class TrayMobilePairing {
 public:
  // `manager` and `router` must outlive the page. `router` is the handler that the pairing
  // listeners serve once a start opens them (the relay). The clock defaults to the system clock.
  TrayMobilePairing(pairing::MobilePairingManager& manager, http::Handler& router, gateway::Clock clock = {});

  void serveTrayMobilePairing(http::ResponseWriter& response, http::Request& request);

  // Whether a rotation may proceed. A same-origin request passes with no token (""); any other
  // must post the current session's token as "pairing-token", which is returned. nullopt: refused.
  std::optional<std::string> authorizeTrayPairingRotation(http::Request& request);

  // Fills `trayPairingPage`.
  void plugInto(gateway::RelaySlots& slots);

 private:
  void servePage(http::ResponseWriter& response, const http::Request& request);
  void serveRotation(http::ResponseWriter& response, http::Request& request);

  pairing::MobilePairingManager& manager_;
  http::Handler& router_;
  gateway::Clock clock_;
  std::string siteHost_;
};

}  // namespace tavrin::tray
