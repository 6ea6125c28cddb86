#include "app/log_destination.h"

#include <memory>

#include "platform/rotating_log_file.h"
#include "platform/paths.h"
#include "platform/standard_error.h"

namespace tavrin::app {

namespace fs = std::filesystem;

fs::path logFolder(const fs::path& userCacheDir) { return userCacheDir / "Tavrin" / "Logs"; }

namespace {

// The log file in its folder, made when missing; nothing when there is no cache folder.
std::shared_ptr<platform::RotatingLogFile> openLogFile() {
  auto cache = platform::userCacheDir();
  if (!cache) return nullptr;
  const fs::path folder = logFolder(*cache);
  (void)platform::makeDirectory(folder.parent_path(), platform::Access::ownerOnly);
  (void)platform::makeDirectory(folder, platform::Access::ownerOnly);
  // Opening fails by itself where the folders could not be made.
  return std::make_shared<platform::RotatingLogFile>(folder / "tavrin-bridge.log", folder / "tavrin-bridge.1.log",
                                           kLogFileLimitBytes);
}

}  // namespace

LogDestination::LogDestination() {
  if (platform::standardErrorUsable()) return;
  std::shared_ptr<platform::RotatingLogFile> file = openLogFile();
  // Without a file the records are dropped: standard error would lose them anyway.
  previous_ = core::Logger::process().setSink([file](std::string_view line) {
    if (file) file->write(line);
  });
  installed_ = true;
}

LogDestination::~LogDestination() {
  if (installed_) core::Logger::process().setSink(std::move(previous_));
}

}  // namespace tavrin::app
