/*
 * Lets one Bridge run per user and logon session by means of a named mutex. claimBridgeInstance
 * builds the name from the user's SID, and claimNamedInstance claims it. The mutex is never
 * locked: that its name exists is the claim, and Windows drops the name when the last handle
 * closes, also when the process dies.
 */
#include "platform/instance.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace tavrin::platform {

namespace {

std::string lastErrorText(DWORD code) {
  char* text = nullptr;
  // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
  // them.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// Malformed UTF-8 is an error here and not replaced, so two different broken names cannot end up
// as the same mutex name.
core::Result<std::wstring> widen(const std::string& text) {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length == 0 && !text.empty()) return core::fail(lastErrorText(GetLastError()));
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

core::Result<std::string> currentUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return core::fail(lastErrorText(GetLastError()));
  DWORD size = 0;
  // This call only asks for the size the buffer needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return core::fail(lastErrorText(GetLastError()));
  char* text = nullptr;
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return core::fail(lastErrorText(GetLastError()));
  }
  std::string sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

core::Result<InstanceClaim> claimNamedInstance(const std::string& name) {
  auto wide = widen(name);
  if (!wide) return std::unexpected(wide.error());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide->c_str());
  // Read at once: ERROR_ALREADY_EXISTS comes with a valid handle, and a later call could replace
  // it.
  DWORD lastError = GetLastError();
  if (mutex == nullptr) return core::fail("Bridge instance mutex: " + lastErrorText(lastError));
  if (lastError == ERROR_ALREADY_EXISTS) {
    // Keeping this handle would hold the name alive after the first instance has ended.
    CloseHandle(mutex);
    return InstanceClaim{};
  }
  // Copies of the closure share this one handle, so releasing again finds null and closes nothing.
  auto held = std::make_shared<HANDLE>(mutex);
  return InstanceClaim{true,
                       [held] {
                         if (*held) CloseHandle(*held);
                         *held = nullptr;
                       },
                       [](const std::string&) {}, {}};
}

core::Result<InstanceClaim> claimBridgeInstance() {
  auto sid = currentUserSID();
  if (!sid) return std::unexpected(sid.error());
  return claimNamedInstance("Local\\TavrinBridge-" + *sid);
}

}  // namespace tavrin::platform
