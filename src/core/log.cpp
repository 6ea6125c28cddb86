/*
 * Formats each record as one line and passes it to the installed sink, or to standard error when
 * there is none. The line is built before the mutex is taken; the mutex then covers the output and
 * the exchange of sinks, so records from different threads do not mix and setSink waits for a sink
 * call in progress. A sink must therefore not log through this logger or call setSink, as it would
 * lock the same mutex again.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/calendar.h"

namespace tavrin::core {

struct Logger::Impl {
  std::mutex mu;
  LogSink sink;
};

Logger& Logger::process() {
  static Logger* logger = new Logger();  // lives for the process; records may come during exit
  return *logger;
}

Logger::Logger() : impl_(new Impl) {}

LogSink Logger::setSink(LogSink sink) {
  std::lock_guard lock(impl_->mu);
  // After the swap the parameter holds the previous sink, empty if standard error was in use.
  std::swap(impl_->sink, sink);
  return sink;
}

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  platform::localCalendar(now, local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    // Bytes from 0x80 up do not force quotes, so UTF-8 text stays readable.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string formatLogValue(std::string_view value) {
  if (!needsQuotes(value)) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters become \x and two digits, such as \x1b, which keeps a value on
        // its line.
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string formatLogRecord(LogLevel level, std::string_view message, const LogAttrs& attrs) {
  std::string line = levelName(level);
  line += ' ';
  line += message;
  for (const auto& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    line += formatLogValue(attr.value);
  }
  return line;
}

void Logger::log(LogLevel level, std::string_view message, const LogAttrs& attrs) {
  std::string line = localTimestamp() + " " + formatLogRecord(level, message, attrs);
  std::lock_guard lock(impl_->mu);
  if (impl_->sink) {
    impl_->sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::core
