#include "platform/memory.h"

#include <malloc.h>

namespace tavrin::platform {

// The C runtime's heap gives its free, committed pages back.
void returnFreeMemory() { ::_heapmin(); }

}  // namespace tavrin::platform
