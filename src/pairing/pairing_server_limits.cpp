#include "pairing/mobile_pairing.h"

namespace tavrin::pairing {

http::ServerLimits pairingServerLimits() {
  http::ServerLimits limits;
  limits.readHeaderTimeout = std::chrono::seconds(2);
  limits.readTimeout = std::chrono::seconds(15);
  limits.writeTimeout = std::chrono::seconds(15);
  limits.idleTimeout = std::chrono::seconds(15);
  limits.maxHeaderBytes = 16384;
  // A phone's browser opens up to 6 connections per origin, on two listeners.
  limits.maxConnectionsPerListener = 64;
  limits.maxConnectionsPerAddress = 16;
  return limits;
}

}  // namespace tavrin::pairing
