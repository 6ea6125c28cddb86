// Handing memory that the process freed back to the operating system. The allocator keeps freed
// pages for reuse; after a flood of connections ends, that can be hundreds of MiB that the player's
// machine no longer sees as free.
#pragma once

namespace tavrin::platform {

// Returns free heap pages to the system. Costs a walk of the heap: call it after a burst, not per
// allocation. Where the allocator cannot do it, nothing happens.
void returnFreeMemory();

}  // namespace tavrin::platform
