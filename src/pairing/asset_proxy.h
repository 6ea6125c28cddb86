// The mobile web app's files, served to the phone through the pairing listeners.
//
// Each asset request makes one fixed GET to the configured site (nothing of the phone's request is
// forwarded), accepts only a short list of media types and a bounded size, buffers the whole file
// and only then answers, with a restrictive Content-Security-Policy. Files of an edition are served
// only while a live pairing session of that edition exists. No cache; the one thing shared between
// requests is the bound on the bytes they hold at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/relay.h"
#include "http/message.h"
#include "pairing/asset_memory.h"
#include "pairing/mobile_pairing.h"

namespace tavrin::pairing {

inline constexpr std::size_t kPairingPageAssetLimit = 524288;  // HTML and extension-less paths
inline constexpr std::size_t kPairingFileAssetLimit = 8388608;  // every other file

// The build's mobile app base: the web app's site + "/mobile/".
std::string defaultMobileAppBaseURL();

// The edition a path names: "/mobile/<edition>" or below it, once cleaned.
std::optional<std::string> pairingAssetEdition(std::string_view path);
// The upstream address of an already clean asset path under `baseURL`; nullopt when the path or the
// base is refused. The edition root is fetched with its trailing "/".
std::optional<std::string> pairingAssetUpstream(std::string_view path, std::string_view baseURL);
// The byte limit for a path, by the extension of its last element.
std::size_t pairingAssetLimit(std::string_view path);
// An upstream "Content-Type" the phone may receive (an empty one included).
bool pairingAssetTypeAllowed(std::string_view contentType);

struct AssetProxyLimits {
  // Per asset request: waiting for room, connecting, sending, waiting and reading.
  std::chrono::milliseconds requestTime{15000};
  // Shared by all requests; null gives the proxy a budget of `kAssetMemoryBudget` of its own.
  std::shared_ptr<AssetMemoryBudget> memory;
};

class MobileAppAssetProxy {
 public:
  // `manager` must outlive the proxy. The clock defaults to the system clock.
  MobileAppAssetProxy(const MobilePairingManager& manager, std::string baseURL = defaultMobileAppBaseURL(),
                      gateway::Clock clock = {}, AssetProxyLimits limits = {});

  // A GET or HEAD without query for an asset path.
  bool isPublicPairingAsset(const http::Request& request) const;
  void serveMobileAppAsset(http::ResponseWriter& response, http::Request& request) const;

  // Fills `isPublicPairingAsset` and `mobileAppAsset`.
  void plugInto(gateway::RelaySlots& slots) const;

 private:
  const MobilePairingManager& manager_;
  std::string baseURL_;
  gateway::Clock clock_;
  std::chrono::milliseconds requestTime_;
  std::shared_ptr<AssetMemoryBudget> memory_;
};

}  // namespace tavrin::pairing
