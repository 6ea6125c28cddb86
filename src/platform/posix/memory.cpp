/*
 * Asks glibc to return unused heap memory to the system; with other C libraries it does nothing.
 */
#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrin::platform {

void returnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tavrin::platform
