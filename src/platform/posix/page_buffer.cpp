/*
 * Gets the buffer's pages from an anonymous private mapping, which starts zero-filled, and unmaps
 * them with the same length.
 */
#include "platform/page_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavrin::platform {

core::Result<char*> PageBuffer::mapPages(std::size_t capacity) {
  void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so a null check would miss it.
  if (pages == MAP_FAILED) return core::fail(std::string("mmap: ") + std::strerror(errno));
  return static_cast<char*>(pages);
}

void PageBuffer::unmapPages(char* pages, std::size_t capacity) { ::munmap(pages, capacity); }

}  // namespace tavrin::platform
