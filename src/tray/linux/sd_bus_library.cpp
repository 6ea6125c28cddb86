/*
 * Fills the table of sd-bus functions at run time with dlopen and dlsym. loadSdBus() copies a
 * complete table into loaded, which sdBus() hands out; until then its pointers are all null.
 */
#include "tray/linux/sd_bus_library.h"

#include <dlfcn.h>

#include <string>

// The format of the vtables this header writes: the value libsystemd's own variable holds.
const unsigned tavrinSdBusObjectVtableFormat = 242;

namespace tavrin::tray::freedesktop {
namespace {

SdBus loaded;

}  // namespace

core::Result<SdBus> loadSdBusFrom(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return core::fail(std::string("cannot load ") + library + ": " + dlerror());
  SdBus table;
  std::string missing;
// Missing names are gathered instead of stopping at the first, so the error lists them all.
#define TAVRIN_SD_BUS_LOOKUP(name)                                                          \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, "sd_bus_" #name)); \
  if (!table.name) missing += missing.empty() ? "sd_bus_" #name : ", sd_bus_" #name;
  TAVRIN_SD_BUS_FUNCTIONS(TAVRIN_SD_BUS_LOOKUP)
#undef TAVRIN_SD_BUS_LOOKUP
  if (!missing.empty()) {
    dlclose(handle);
    return core::fail(std::string(library) + " lacks " + missing);
  }
  return table;
}

core::Status loadSdBus() {
  // A static local is initialised once even when threads race here; a failure is kept too and not
  // retried.
  static const core::Status outcome = []() -> core::Status {
    auto table = loadSdBusFrom(sdBusLibraryName);
    if (!table) return core::fail(table.error());
    loaded = *table;
    return core::ok();
  }();
  return outcome;
}

const SdBus& sdBus() { return loaded; }

}  // namespace tavrin::tray::freedesktop
