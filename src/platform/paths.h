// Per-user folders.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace tavrin::platform {

// The per-user cache folder: $XDG_CACHE_HOME, else $HOME/.cache (Windows: local application data).
core::Result<std::filesystem::path> userCacheDir();

}  // namespace tavrin::platform
