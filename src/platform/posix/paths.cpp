/*
 * Works out the user's cache folder from the environment without creating it; an empty variable
 * counts as unset.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace tavrin::platform {

core::Result<std::filesystem::path> userCacheDir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    std::filesystem::path path(cache);
    // A relative value would make the folder depend on the working directory; it is an error, with
    // no fall back to HOME.
    if (!path.is_absolute()) return core::fail("user cache folder: XDG_CACHE_HOME is not an absolute path");
    return path;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return core::fail("user cache folder: neither XDG_CACHE_HOME nor HOME is set");
  return std::filesystem::path(home) / ".cache";
}

}  // namespace tavrin::platform
