// Reading an "Origin" header as scheme and host part, the way the pairing checks need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::pairing {

struct OriginParts {
  std::string scheme;    // lower case
  std::string hostPort;  // as sent, e.g. "192.168.1.20:8080"
};

// "scheme://host[:port]" with no user information, path, query or fragment; nullopt otherwise.
std::optional<OriginParts> parseOrigin(std::string_view origin);

}  // namespace tavrin::pairing
