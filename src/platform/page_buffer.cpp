/*
 * Keeps a byte buffer in pages mapped from the system: allocation fixes the capacity, appends copy
 * in behind the bytes already there, and destruction or move assignment unmaps. The empty state is
 * a null pointer with both sizes zero, and a moved-from buffer is left in it, so releasing it
 * unmaps nothing.
 */
#include "platform/page_buffer.h"

#include <cstring>
#include <utility>

namespace tavrin::platform {

core::Result<PageBuffer> PageBuffer::allocate(std::size_t capacity) {
  PageBuffer buffer;
  // A mapping of zero bytes is an error to the system, so zero capacity gives the empty buffer,
  // which refuses anything but an empty append.
  if (capacity == 0) return buffer;
  auto pages = mapPages(capacity);
  if (!pages) return core::fail(pages.error());
  buffer.data_ = *pages;
  buffer.capacity_ = capacity;
  return buffer;
}

void PageBuffer::release() {
  if (data_ != nullptr) unmapPages(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool PageBuffer::append(std::string_view bytes) {
  // Subtracting cannot wrap, since size_ never exceeds capacity_, while adding the two sizes
  // could. With capacity 10 and size 8, 2 bytes fit and 3 are refused.
  if (bytes.size() > capacity_ - size_) return false;
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace tavrin::platform
