/*
 * Reports standard error as usable on POSIX systems, without testing it.
 */
#include "platform/standard_error.h"

namespace tavrin::platform {

bool standardErrorUsable() { return true; }

}  // namespace tavrin::platform
