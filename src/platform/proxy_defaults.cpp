#include "platform/proxy_defaults.h"

#include <cstdlib>

namespace tavrin::platform {

// Both platforms read the environment until the Windows system setting is read here too.
std::optional<std::string> proxyVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tavrin::platform
