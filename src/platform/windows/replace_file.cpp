/*
 * Replaces a file by another in one rename, so the target name leads to the old content or the
 * new. replaceFile first flushes the source through flushFile and then moves it; a failure in
 * either step goes through replacementFailed, which keeps a full disk apart as noSpace.
 */
#include "platform/replace_file.h"

#include <windows.h>

#include <system_error>

namespace tavrin::platform {

namespace {

core::Status replacementFailed(DWORD code) {
  std::string cause = std::system_category().message(static_cast<int>(code));
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' ')) cause.pop_back();
  auto kind = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? core::ErrorKind::noSpace : core::ErrorKind::other;
  return core::fail(core::Error(cause, kind).wrap("atomic file replacement failed"));
}

// The content must be on disk before the name points at it.
DWORD flushFile(const std::wstring& path) {
  // FlushFileBuffers needs a handle with write access, though nothing is written here.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  // The error is read before CloseHandle can change it.
  DWORD result = FlushFileBuffers(file) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  return result;
}

}  // namespace

core::Status replaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  // std::filesystem::path holds UTF-16 on Windows; a NUL inside a path cannot be passed.
  const std::wstring& from = source.native();
  const std::wstring& to = target.native();
  if (from.find(L'\0') != std::wstring::npos || to.find(L'\0') != std::wstring::npos) {
    return replacementFailed(ERROR_INVALID_NAME);
  }
  if (DWORD error = flushFile(from)) return replacementFailed(error);
  // Without MOVEFILE_COPY_ALLOWED a target on another volume fails instead of being copied piece
  // by piece.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return replacementFailed(GetLastError());
  }
  return core::ok();
}

}  // namespace tavrin::platform
