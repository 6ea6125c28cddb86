#include "platform/standard_error.h"

#include <windows.h>

namespace tavrin::platform {

bool standardErrorUsable() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  // A handle may be left over from a closed or broken one; an empty write tells without output.
  DWORD written = 0;
  return WriteFile(handle, "", 0, &written, nullptr) != 0;
}

}  // namespace tavrin::platform
