// What the gateway asks of phone pairing: which listener a request came through, whether a
// pairing is open, whether a token is the paired phone's, and whether an Origin is the pairing
// page's. Until pairing is wired in, `NoPairing` answers no to all of it.
#pragma once

#include <string_view>

#include "core/time_text.h"
#include "http/message.h"

namespace tavrin::gateway {

class PairingGate {
 public:
  virtual ~PairingGate() = default;
  // The request came through a pairing LAN listener.
  virtual bool usesPairingListener(const http::Request& request) const = 0;
  // A pairing session exists and has not expired at `now`.
  virtual bool active(core::SystemTime now) const = 0;
  // `token` is the token of the current completed session, unexpired at `now`.
  virtual bool authorize(std::string_view token, core::SystemTime now) const = 0;
  // `origin` is the Origin of the pairing page as served by the very pairing listener that
  // `request` arrived on: that listener's scheme, local address and port.
  virtual bool allowPairingOrigin(std::string_view origin, const http::Request& request) const = 0;
};

class NoPairing : public PairingGate {
 public:
  bool usesPairingListener(const http::Request&) const override { return false; }
  bool active(core::SystemTime) const override { return false; }
  bool authorize(std::string_view, core::SystemTime) const override { return false; }
  bool allowPairingOrigin(std::string_view, const http::Request&) const override { return false; }
};

}  // namespace tavrin::gateway
