/*
 * Carries out file and folder operations on Win32 handles and returns failures as core::Error
 * values. Opening goes through openHandle, and a File then owns the handle: moves hand it on
 * through release(), and close() or the destructor gives it back once. Paths with a NUL inside are
 * refused before Windows sees them. Failure codes become text and a kind in fileError, and
 * pathText and pathFromText convert between UTF-16 paths and UTF-8 text.
 */
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

// ERROR_PATH_NOT_FOUND means a folder on the way is missing, which counts as not found just like a
// missing file.
bool isNotFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Gives "operation path: system text". The code is passed in, not read here, because the calls in
// this function may change the thread's last error. System messages can end in a line break, which
// is trimmed.
core::Error fileError(std::string_view operation, const fs::path& path, DWORD code) {
  std::string text = std::system_category().message(static_cast<int>(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return core::Error(std::string(operation) + " " + pathText(path) + ": " + text,
                     isNotFound(code)                                           ? core::ErrorKind::notFound
                     : code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? core::ErrorKind::noSpace
                                                                                 : core::ErrorKind::other);
}

// A path Windows takes as it is: no NUL inside.
bool passable(const fs::path& path) { return path.native().find(L'\0') == std::wstring::npos; }

// Callers read GetLastError() after a failure, so a refused path sets that code itself. Without
// the check, c_str() would end at the NUL and a different, shorter path would be opened.
HANDLE openHandle(const fs::path& path, DWORD access, DWORD disposition) {
  if (!passable(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Others may read and delete meanwhile, as on POSIX; the store itself never writes one file twice.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE toHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

core::Result<File> File::openForReading(const fs::path& path) {
  HANDLE handle = openHandle(path, GENERIC_READ, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(fileError("open", path, GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(handle), path);
}

core::Result<File> File::openForWriting(const fs::path& path, WriteStart start) {
  const bool append = start == WriteStart::atEnd;
  // Without FILE_WRITE_DATA every write goes to the end of the file at that moment, as O_APPEND
  // does, so two processes appending to one file never overwrite each other.
  DWORD access = append ? FILE_GENERIC_WRITE & ~FILE_WRITE_DATA : GENERIC_WRITE;
  // OPEN_ALWAYS keeps what an existing file holds, while CREATE_ALWAYS empties it. Both create a
  // missing file.
  HANDLE handle = openHandle(path, access, append ? OPEN_ALWAYS : CREATE_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(fileError("open", path, GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(handle), path);
}

// CREATE_NEW checks and creates in one step, so of two racing callers only one gets the file. A
// name already taken is not an error: the result is a success holding an empty optional. The
// access argument is not used here.
core::Result<std::optional<File>> File::createNew(const fs::path& path, Access) {
  HANDLE handle = openHandle(path, GENERIC_WRITE, CREATE_NEW);
  if (handle != INVALID_HANDLE_VALUE) return std::optional<File>(File(reinterpret_cast<std::intptr_t>(handle), path));
  DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::optional<File>();
  return std::unexpected(fileError("create", path, code));
}

// release() leaves the source with noHandle, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.release()), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the handle it is meant to keep.
  if (this != &other) {
    (void)close();
    handle_ = other.release();
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return handle_ != noHandle; }

std::intptr_t File::release() { return std::exchange(handle_, noHandle); }

// May return fewer bytes than asked for; 0 for a nonzero capacity means the end of the file.
// ReadFile takes a 32-bit count, hence the cap of 1 GiB: a capacity of exactly 4 GiB would
// otherwise be cast to 0 and look like the end.
core::Result<std::size_t> File::read(char* buffer, std::size_t capacity) {
  DWORD count = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
  if (!ReadFile(toHandle(handle_), buffer, want, &count, nullptr)) {
    return std::unexpected(fileError("read", path_, GetLastError()));
  }
  return static_cast<std::size_t>(count);
}

// Writes in pieces of at most 1 GiB, dropping what was written from the front of the view: 2.5 GiB
// takes at least three calls. When a later piece fails, the earlier ones stay in the file. Empty
// input makes no call.
core::Status File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(toHandle(handle_), bytes.data(), want, &written, nullptr)) {
      return std::unexpected(fileError("write", path_, GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return core::ok();
}

core::Result<std::int64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(toHandle(handle_), &size)) return std::unexpected(fileError("stat", path_, GetLastError()));
  return static_cast<std::int64_t>(size.QuadPart);
}

// New files inherit the folder's permissions; the store's folders are under the user's own profile.
core::Status File::restrictToOwner() { return core::ok(); }

core::Status File::flush() {
  if (!FlushFileBuffers(toHandle(handle_))) return std::unexpected(fileError("sync", path_, GetLastError()));
  return core::ok();
}

// The final FlushFileBuffers does all the work on Windows.
void File::startWriteback(std::int64_t, std::int64_t) {}

// Closing twice is harmless, as the second call finds no handle. release() forgets the handle
// before CloseHandle reports, so even a failed close is not tried again by the destructor.
core::Status File::close() {
  if (!isOpen()) return core::ok();
  if (!CloseHandle(toHandle(release()))) return std::unexpected(fileError("close", path_, GetLastError()));
  return core::ok();
}

// True when the folder was made, false when the name was already there. A plain file of that name
// also gives false, so false does not prove a folder. Parents are not created; a missing one is a
// notFound error.
core::Result<bool> makeDirectory(const fs::path& path, Access) {
  if (!passable(path)) return std::unexpected(fileError("mkdir", path, ERROR_INVALID_NAME));
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return false;
  return std::unexpected(fileError("mkdir", path, code));
}

core::Result<bool> isDirectory(const fs::path& path) {
  if (!passable(path)) return std::unexpected(fileError("stat", path, ERROR_INVALID_NAME));
  // Opening follows links, as stat does; FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(fileError("stat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = GetFileInformationByHandle(handle, &info);
  // Saved before CloseHandle, which could replace the code.
  DWORD code = GetLastError();
  CloseHandle(handle);
  if (!known) return std::unexpected(fileError("stat", path, code));
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

core::Result<std::int64_t> fileSize(const fs::path& path) {
  if (!passable(path)) return std::unexpected(fileError("stat", path, ERROR_INVALID_NAME));
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
    return std::unexpected(fileError("stat", path, GetLastError()));
  }
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  return (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

core::Status removeFile(const fs::path& path) {
  if (!passable(path)) return std::unexpected(fileError("remove", path, ERROR_INVALID_NAME));
  if (!DeleteFileW(path.c_str())) return std::unexpected(fileError("remove", path, GetLastError()));
  return core::ok();
}

// RemoveDirectoryW refuses a folder that still has entries, so nothing inside is lost. The result
// is ignored, and a folder that stays is not reported.
void removeEmptyDirectory(const fs::path& path) {
  if (passable(path)) RemoveDirectoryW(path.c_str());
}

// Without MOVEFILE_REPLACE_EXISTING an existing target makes this fail instead of being
// overwritten; replaceFile is the call that overwrites. Errors name the source path only.
core::Status renameTo(const fs::path& from, const fs::path& to) {
  if (!passable(from) || !passable(to)) return std::unexpected(fileError("rename", from, ERROR_INVALID_NAME));
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(fileError("rename", from, GetLastError()));
  }
  return core::ok();
}

core::Result<std::uint64_t> freeDiskSpace(const fs::path& folder) {
  // This first figure is what the calling user may still use, so a disk quota can make it smaller
  // than the volume's free space.
  ULARGE_INTEGER available{};
  if (!passable(folder) || !GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(fileError("free space of", folder, GetLastError()));
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

// The first conversion call only measures, the second fills. The length is passed explicitly, so
// no terminator is counted: "é" is one UTF-16 unit and gives a text of 2 bytes. An unpaired
// surrogate becomes the replacement character, so such a path does not survive a round trip.
std::string pathText(const fs::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
  return text;
}

fs::path pathFromText(std::string_view text) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return fs::path(std::move(wide));
}

}  // namespace tavrin::platform
