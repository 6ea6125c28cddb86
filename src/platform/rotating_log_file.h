// A log file of bounded size, for a process whose standard error leads nowhere. When a record
// would take the file past its limit, the file becomes the rotated file (replacing the older one)
// and a new one starts, so at most twice the limit is kept. Each record is one write of a whole
// line, so a reader never sees half of one. A failure never stops the program, nor the log for
// good: while a rotation fails (a viewer holds the rotated file open), records go on into the
// current file up to twice the limit, and the rotation is tried again at each record; while no
// file is open (the first open, or the new file after a rotation, failed), records are dropped
// and the open is tried again at a later record, at most once per `kReopenInterval`. Not
// thread-safe; the process logger writes one record at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/file.h"

namespace tavrin::platform {

class RotatingLogFile {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kReopenInterval{1};

  // Appends to `path` when it exists. `limitBytes` must be positive.
  RotatingLogFile(std::filesystem::path path, std::filesystem::path rotatedPath, std::int64_t limitBytes,
                  Clock clock = std::chrono::steady_clock::now);

  // Writes `line` and its newline. A line longer than the limit is shortened to fit, at a
  // character boundary.
  void write(std::string_view line);

 private:
  bool ensureOpen();
  void open();
  bool rotate();

  std::filesystem::path path_;
  std::filesystem::path rotatedPath_;
  std::int64_t limitBytes_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> lastOpen_;  // the last attempt
  File file_;
};

}  // namespace tavrin::platform
