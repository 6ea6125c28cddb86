// Whether standard error leads anywhere. A program that Windows starts from the Run key or the
// Start menu has neither a console nor a redirection, so what it writes there is lost.
#pragma once

namespace tavrin::platform {

// True when standard error is a handle that takes writes. Always true on POSIX, where the session
// or the journal keeps it.
bool standardErrorUsable();

}  // namespace tavrin::platform
