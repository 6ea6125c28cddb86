// Linked into the self-contained Linux program only. The static libstdc++ and libgcc of the build
// machine call two functions of a newer glibc than the oldest the program supports; defined here,
// the program's own calls bind to these instead and run on any glibc from 2.34.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cstdint>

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

}  // namespace

extern "C" {

// glibc 2.35's, called by libgcc's unwinder when an exception is thrown; the slower search the
// unwinder used before it.
int _dl_find_object(void* address, dl_find_object* result) noexcept {
  ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(findObject, &search);
  return search.found ? 0 : -1;
}

// glibc 2.36's, called by std::random_device: the kernel's random source, as glibc's own is.
std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
  }
  return value;
}

}  // extern "C"
