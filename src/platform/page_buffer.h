// A fixed-capacity byte buffer mapped straight from the system and given back to it when
// destroyed, so that a large, short-lived buffer never lingers in the allocator's free lists
// (which would keep it resident long after its owner is done).
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

class PageBuffer {
 public:
  PageBuffer() = default;
  // Room for `capacity` bytes; pages become resident only as they are written.
  static core::Result<PageBuffer> allocate(std::size_t capacity);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // False, and nothing appended, when `bytes` does not fit.
  bool append(std::string_view bytes);
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void release();
  // The system's side, one implementation a platform.
  static core::Result<char*> mapPages(std::size_t capacity);
  static void unmapPages(char* pages, std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tavrin::platform
