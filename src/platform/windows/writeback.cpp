#include "platform/writeback.h"

namespace tavrin::platform {

// The final FlushFileBuffers does all the work on Windows.
void startWriteback(int, std::int64_t, std::int64_t) {}

}  // namespace tavrin::platform
