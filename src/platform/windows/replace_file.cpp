#include "platform/replace_file.h"

#ifdef _WIN32
#include <windows.h>

#include <system_error>

namespace tavrin::platform {

core::Status replaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  // std::filesystem::path already holds UTF-16 on Windows; a NUL inside a path cannot be passed.
  const std::wstring& from = source.native();
  const std::wstring& to = target.native();
  if (from.find(L'\0') != std::wstring::npos || to.find(L'\0') != std::wstring::npos) {
    return core::fail("atomic file replacement failed: path contains a NUL character");
  }
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::string cause = std::system_category().message(static_cast<int>(::GetLastError()));
    return core::fail(core::Error(cause).wrap("atomic file replacement failed"));
  }
  return core::ok();
}

}  // namespace tavrin::platform
#endif
