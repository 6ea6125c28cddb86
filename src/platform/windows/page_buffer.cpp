/*
 * Takes the buffer's pages straight from Windows, reserved, committed and zeroed in one call.
 */
#include "platform/page_buffer.h"

#include <windows.h>

#include <string>

namespace tavrin::platform {

core::Result<char*> PageBuffer::mapPages(std::size_t capacity) {
  void* pages = ::VirtualAlloc(nullptr, capacity, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) return core::fail("VirtualAlloc: error " + std::to_string(::GetLastError()));
  return static_cast<char*>(pages);
}

// MEM_RELEASE requires size 0 and the address VirtualAlloc returned.
void PageBuffer::unmapPages(char* pages, std::size_t) { ::VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace tavrin::platform
