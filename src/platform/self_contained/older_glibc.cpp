// Linked into the self-contained Linux program only. The static libstdc++ and libgcc of the build
// machine call two functions of a newer glibc than the oldest the program supports; defined here,
// the program's own calls bind to these instead and run on any glibc from 2.34.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct ObjectSearch {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

// The loaded object whose segments hold the address: its mapped range and its exception
// handling header (PT_GNU_EH_FRAME), which is all the unwinder reads.
int findObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  std::uintptr_t start = UINTPTR_MAX, end = 0;
  bool holds = false;
  void* ehFrame = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_GNU_EH_FRAME) ehFrame = reinterpret_cast<void*>(from);
    if (segment.p_type != PT_LOAD) continue;
    if (from < start) start = from;
    if (from + segment.p_memsz > end) end = from + segment.p_memsz;
    holds = holds || (search->address >= from && search->address < from + segment.p_memsz);
  }
  if (!holds) return 0;
  *search->result = {};
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_eh_frame = ehFrame;
  search->found = true;
  return 1;
}

// Fills `out` from getrandom, retrying only when a signal interrupted it; false when the call
// fails otherwise (a kernel without it, or a sandbox that blocks it).
bool fromGetrandom(unsigned char* out, std::size_t size) {
  for (std::size_t filled = 0; filled < size;) {
    ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool fromURandom(unsigned char* out, std::size_t size) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = read(fd, out + filled, size - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return filled == size;
}

}  // namespace

extern "C" {

// glibc 2.35's, called by libgcc's unwinder when an exception is thrown; the slower search the
// unwinder used before it.
int _dl_find_object(void* address, dl_find_object* result) noexcept {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(findObject, &search);
  return search.found ? 0 : -1;
}

// glibc 2.36's, called by std::random_device: the kernel's random source, as glibc's own is. Like
// glibc's, it cannot report a failure, so without any random source it ends the program.
std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  if (fromGetrandom(bytes, sizeof value) || fromURandom(bytes, sizeof value)) return value;
  static constexpr char message[] = "tavrin-bridge: no random source: getrandom and /dev/urandom both failed\n";
  [[maybe_unused]] auto written = write(STDERR_FILENO, message, sizeof message - 1);
  abort();
}

}  // extern "C"
