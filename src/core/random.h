// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace tavrin::core {

Result<std::string> randomBytes(std::size_t count);

}  // namespace tavrin::core
