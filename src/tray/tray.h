// The notification-area icon: what the tray needs from the rest of the program, and the
// controller that start-up closes first at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace tavrin::tray {

struct TrayConfig {
  std::string launcherURL;
  std::string webURL;
  std::string mobilePairingURL;
  std::string projectURL;
  std::string sponsorURL;
  std::string privacyURL;
  std::string bridgeVersion;
  std::string appWebVersion;
  std::string buildProvenance;
  std::function<void()> requestExit;  // non-blocking
};

// The site links are fixed at build time; they do not follow -allowed-origin.
TrayConfig defaultTrayConfig(const std::string& boundAddress, std::function<void()> requestExit);

class TrayController {
 public:
  virtual ~TrayController() = default;
  // Removes the icon, waiting at most 2 seconds. Idempotent.
  virtual void close() = 0;
};

// Fails when this session has no notification area (no desktop session, or no backend for it).
core::Result<std::unique_ptr<TrayController>> startTray(const TrayConfig& config);

}  // namespace tavrin::tray
