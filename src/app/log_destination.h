// Where the process's log records go: standard error wherever it leads somewhere (a terminal, a
// redirection, the journal); otherwise (Windows, started from the Run key, the Start menu or the
// installer) a bounded file a player can find and send:
//   <user cache folder>/Tavrin/Logs/tavrin-bridge.log, the older records in tavrin-bridge.1.log.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/log.h"

namespace tavrin::app {

inline constexpr std::int64_t kLogFileLimitBytes = 1 << 20;

// The log folder under the user's cache folder.
std::filesystem::path logFolder(const std::filesystem::path& userCacheDir);

// For its lifetime, sends the process logger's records to the log file when standard error is
// unusable; the file closes when it ends.
class LogDestination {
 public:
  LogDestination();
  ~LogDestination();
  LogDestination(const LogDestination&) = delete;
  LogDestination& operator=(const LogDestination&) = delete;

 private:
  bool installed_ = false;
  core::LogSink previous_;
};

}  // namespace tavrin::app
