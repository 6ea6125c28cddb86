// Moves a finished temporary file over its target in one step, replacing it and writing
// through, so a crash never leaves a half-written file under the target's name.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace tavrin::platform {

// Errors: "atomic file replacement failed: <system error>"; the target keeps its old content.
core::Status replaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tavrin::platform
