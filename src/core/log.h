// The process-wide logger: one line per record on standard error,
//   2026/12/15 09:30:00 INFO Tavrin Bridge ready address=127.0.0.1:8878
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::core {

enum class LogLevel { info, warn, error };

struct LogAttr {
  std::string key;
  std::string value;
};
using LogAttrs = std::vector<LogAttr>;

// Where finished lines go; standard error unless a test, or the program where standard error leads
// nowhere (app/log_destination.h), installs its own.
using LogSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  static Logger& process();

  void log(LogLevel level, std::string_view message, const LogAttrs& attrs = {});
  void info(std::string_view message, const LogAttrs& attrs = {}) { log(LogLevel::info, message, attrs); }
  void warn(std::string_view message, const LogAttrs& attrs = {}) { log(LogLevel::warn, message, attrs); }
  void error(std::string_view message, const LogAttrs& attrs = {}) { log(LogLevel::error, message, attrs); }

  // Replaces the sink; returns the previous one so a test can put it back.
  LogSink setSink(LogSink sink);

 private:
  Logger();
  struct Impl;
  Impl* impl_;
};

// The text of one record without the time stamp: "INFO message key=value".
std::string formatLogRecord(LogLevel level, std::string_view message, const LogAttrs& attrs);

// A value with spaces, quotes, "=" or nothing at all is written quoted with backslash escapes.
std::string formatLogValue(std::string_view value);

}  // namespace tavrin::core
