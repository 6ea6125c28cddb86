// A log file of bounded size, for a process whose standard error leads nowhere. When a record
// would take the file past its limit, the file becomes the rotated file (replacing the older one)
// and a new one starts, so at most twice the limit is kept. Each record is one write of a whole
// line, so a reader never sees half of one. A failure drops records and never stops the program:
// a file that cannot be opened takes none, and a rotation that fails is tried again at the next
// record, which is dropped meanwhile. Not thread-safe; the process logger writes one record at a
// time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/file.h"

namespace tavrin::platform {

class RotatingLogFile {
 public:
  // Appends to `path` when it exists. `limitBytes` must be positive.
  RotatingLogFile(std::filesystem::path path, std::filesystem::path rotatedPath, std::int64_t limitBytes);

  // Writes `line` and its newline. A line longer than the limit is shortened to fit, at a
  // character boundary.
  void write(std::string_view line);

 private:
  bool rotate();

  std::filesystem::path path_;
  std::filesystem::path rotatedPath_;
  std::int64_t limitBytes_;
  File file_;
};

}  // namespace tavrin::platform
