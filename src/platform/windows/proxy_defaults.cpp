#include "platform/proxy_defaults.h"

#include <cstdlib>

namespace tavrin::platform {

// The environment only: the Internet Options proxy (WinHttpGetIEProxyConfigForCurrentUser) is
// not read yet, so a proxy set only there is not used.
std::optional<std::string> proxyVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tavrin::platform
