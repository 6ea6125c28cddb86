#include "platform/rotating_log_file.h"

#include <string>
#include <utility>

#include "platform/replace_file.h"

namespace tavrin::platform {

namespace {

bool continuesCharacter(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::string recordOf(std::string_view line, std::int64_t limitBytes) {
  const auto room = static_cast<std::size_t>(limitBytes - 1);  // the newline takes one
  if (line.size() > room) {
    std::size_t end = room;
    while (end > 0 && continuesCharacter(line[end])) --end;
    line = line.substr(0, end);
  }
  std::string record(line);
  record += '\n';
  return record;
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::filesystem::path rotatedPath, std::int64_t limitBytes,
                                 Clock clock)
    : path_(std::move(path)), rotatedPath_(std::move(rotatedPath)), limitBytes_(limitBytes), clock_(std::move(clock)) {
  open();
}

void RotatingLogFile::write(std::string_view line) {
  if (!ensureOpen()) return;
  const std::string record = recordOf(line, limitBytes_);
  // The file's own size, not a count of ours: a second start of the program may append too.
  auto size = file_.size();
  if (!size) return;
  const auto after = *size + static_cast<std::int64_t>(record.size());
  if (after > limitBytes_ && !rotate()) {
    // Still the full file, while the rotated one is held: it grows, but only to twice the limit.
    if (!file_.isOpen() || after > 2 * limitBytes_) return;
  }
  (void)file_.writeAll(record);
}

bool RotatingLogFile::ensureOpen() {
  if (file_.isOpen()) return true;
  if (lastOpen_ && clock_() - *lastOpen_ < kReopenInterval) return false;
  open();
  return file_.isOpen();
}

void RotatingLogFile::open() {
  lastOpen_ = clock_();
  if (auto opened = File::openForWriting(path_, WriteStart::atEnd)) file_ = std::move(*opened);
}

bool RotatingLogFile::rotate() {
  // The open file moves with its name; only a fresh file takes the records after the move.
  if (!replaceFile(path_, rotatedPath_)) return false;
  auto fresh = File::openForWriting(path_, WriteStart::fromEmpty);
  if (!fresh) {
    (void)file_.close();  // writing on would grow the rotated file; a later record opens again
    lastOpen_ = clock_();
    return false;
  }
  file_ = std::move(*fresh);
  return true;
}

}  // namespace tavrin::platform
