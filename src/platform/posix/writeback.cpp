/*
 * Asks Linux to begin writing a byte range to disk, neither waiting for completion nor reporting
 * failure; elsewhere it does nothing.
 */
#include "platform/writeback.h"

#include <fcntl.h>

namespace tavrin::platform {

void startWriteback([[maybe_unused]] int fd, [[maybe_unused]] std::int64_t offset,
                    [[maybe_unused]] std::int64_t length) {
#ifdef __linux__
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace tavrin::platform
