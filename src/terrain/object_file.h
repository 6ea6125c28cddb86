// An object file opened for reading, with the size taken from the open handle. Closed when the
// value goes away, so a reply that ends early never leaks it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "platform/file.h"

namespace tavrin::terrain {

class ObjectFile {
 public:
  ObjectFile(platform::File file, std::int64_t size) : file_(std::move(file)), size_(size) {}

  std::int64_t size() const { return size_; }
  // Up to `capacity` bytes; 0 at the end.
  core::Result<std::size_t> read(char* buffer, std::size_t capacity);

 private:
  platform::File file_;
  std::int64_t size_;
};

}  // namespace tavrin::terrain
