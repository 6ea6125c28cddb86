// Temporary files of the store's writers (internal to this library).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/file.h"

namespace tavrin::terrain {

// Creates a file (0600, never one that existed before) in `folder` named after `pattern`, with a
// random number in place of "*".
core::Result<platform::File> createUniqueFile(const std::filesystem::path& folder, std::string_view pattern);

// Removes a file by name when the scope ends, unless it was moved away.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!path_.empty()) (void)platform::removeFile(path_);
  }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin::terrain
