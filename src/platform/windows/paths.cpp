/*
 * Finds the user's cache folder, which on Windows is the local application data folder. The
 * returned string is freed on both paths, as the shell call requires even on failure.
 */
#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace tavrin::platform {

core::Result<std::filesystem::path> userCacheDir() {
  PWSTR folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  if (FAILED(result)) {
    CoTaskMemFree(folder);
    return core::fail("user cache folder: local application data folder unavailable");
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path;
}

}  // namespace tavrin::platform
