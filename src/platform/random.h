// Bytes from the operating system's cryptographic random source. Drawn from the system rather
// than a library generator, so that a program that needs a few random bytes at start does not
// initialise (and keep resident) a whole cryptographic library for them.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace tavrin::platform {

core::Result<std::string> randomBytes(std::size_t count);

}  // namespace tavrin::platform
