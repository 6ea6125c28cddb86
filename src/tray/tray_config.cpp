/*
 * Fills the tray's configuration from build constants; the caller supplies only the address for
 * the pairing link and the exit callback.
 */
#include <tavrin/build_config.h>

#include "tray/tray.h"

namespace tavrin::tray {

TrayConfig defaultTrayConfig(const std::string& boundAddress, std::function<void()> requestExit) {
  const std::string site = build::webOrigin;
  TrayConfig config;
  config.launcherURL = site + "/launcher/";
  config.webURL = site + "/app/Enhanced/";
  // The address goes in unchanged, so it must already have URL form, with brackets around an IPv6
  // host.
  config.mobilePairingURL = "http://" + boundAddress + "/mobile-pairing";
  config.projectURL = build::projectURL;
  config.sponsorURL = site + "/downloads/sponsor_wechat.png";
  config.privacyURL = build::privacyURL;
  config.bridgeVersion = build::bridgeVersion;
  config.appWebVersion = build::appWebVersion;
  config.buildProvenance = build::buildProvenance;
  config.requestExit = std::move(requestExit);
  return config;
}

}  // namespace tavrin::tray
