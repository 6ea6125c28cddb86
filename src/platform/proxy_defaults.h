// Where the user's default proxy settings come from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// One of the proxy variables (http_proxy, HTTPS_PROXY, no_proxy, ...) of the user's default
// settings; nullopt when unset. POSIX: the process environment. Windows: also the environment
// for now; the system's own default there is the WinHTTP / Internet Options setting
// (WinHttpGetIEProxyConfigForCurrentUser), which belongs behind this function.
std::optional<std::string> proxyVariable(std::string_view name);

}  // namespace tavrin::platform
