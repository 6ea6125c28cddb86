// An object file opened for reading, with the size taken from the open handle. Closed when the
// value goes away, so a reply that ends early never leaks it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.h"

namespace tavrin::terrain {

class ObjectFile {
 public:
  ObjectFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ObjectFile(ObjectFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  ObjectFile& operator=(ObjectFile&& other) noexcept;
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;
  ~ObjectFile();

  std::int64_t size() const { return size_; }
  // Up to `capacity` bytes; 0 at the end.
  core::Result<std::size_t> read(char* buffer, std::size_t capacity);

 private:
  int fd_;
  std::int64_t size_;
};

}  // namespace tavrin::terrain
