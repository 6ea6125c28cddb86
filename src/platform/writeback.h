// Early write-back of a file being written, so that the flush before it is moved into place
// finds little left to do and the disk works while the network still does.
#pragma once

#include <cstdint>

namespace tavrin::platform {

// Starts writing the file's dirty bytes in [offset, offset + length) to disk without waiting.
// Only a hint: does nothing where the system has no such call, and reports nothing.
void startWriteback(int fd, std::int64_t offset, std::int64_t length);

}  // namespace tavrin::platform
