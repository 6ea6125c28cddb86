// Start-up settings: the loopback listener address and the one allowed browser Origin.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/listener.h"

namespace tavrin::gateway {

inline constexpr int firstAutoPort = 8878;
inline constexpr int lastAutoPort = 8897;

// Accepts "IP:port" whose IP is a loopback literal; host names, "localhost" included, are refused.
core::Status validateLoopbackListener(std::string_view address);

// Returns the Origin normalised for byte comparison with request headers: lower-case scheme,
// "://", host and port exactly as written. https, or http on a loopback host.
core::Result<std::string> validateOrigin(std::string_view origin);

// "auto": the first free port of 127.0.0.1:8878..8897; otherwise exactly the given loopback address.
core::Result<http::Listener> listenBridge(std::string_view address);

}  // namespace tavrin::gateway
