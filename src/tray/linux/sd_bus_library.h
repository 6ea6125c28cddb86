// libsystemd's D-Bus client, loaded at run time: a desktop without libsystemd still runs the Bridge,
// without the notification area icon. Every sd-bus call of the tray goes through this table.
#pragma once

// A vtable's start names its format through a variable of libsystemd's; loaded at run time, the
// library cannot lend it, so the vtables name the program's own copy, which holds the same value.
#define sd_bus_object_vtable_format tavrinSdBusObjectVtableFormat
#include <systemd/sd-bus.h>

#include "core/error.h"

namespace tavrin::tray::freedesktop {

#define TAVRIN_SD_BUS_FUNCTIONS(X)                                                                             \
  X(add_match) X(add_object_vtable) X(call_async) X(call_method) X(error_free) X(error_is_set) X(error_set)   \
  X(flush_close_unref) X(get_events) X(get_fd) X(get_timeout) X(match_signal) X(message_append)               \
  X(message_append_array) X(message_close_container) X(message_enter_container) X(message_exit_container)     \
  X(message_get_errno) X(message_get_error) X(message_get_sender) X(message_is_method_error)                  \
  X(message_new_method_call) X(message_new_method_return) X(message_open_container) X(message_read)          \
  X(message_read_array) X(message_read_strv) X(message_skip) X(message_unref) X(open_user) X(process)        \
  X(release_name) X(reply_method_return) X(request_name) X(send) X(set_method_call_timeout)                  \
  X(slot_set_destroy_callback) X(slot_set_floating) X(slot_unref) X(wait)

// sd_bus_<name> as the member <name>.
struct SdBus {
#define TAVRIN_SD_BUS_MEMBER(name) decltype(&::sd_bus_##name) name = nullptr;
  TAVRIN_SD_BUS_FUNCTIONS(TAVRIN_SD_BUS_MEMBER)
#undef TAVRIN_SD_BUS_MEMBER
};

// The library this process uses.
inline constexpr const char* sdBusLibraryName = "libsystemd.so.0";

// Loads `library` and looks up every function of the table; fails naming what is missing. The
// library stays loaded for the process's life: buses and their callbacks may outlive any caller.
core::Result<SdBus> loadSdBusFrom(const char* library);

// Loads the process's library once; later calls return the first outcome.
core::Status loadSdBus();

// The loaded table. Only after loadSdBus() succeeded: every bus object comes from a connection
// made after it.
const SdBus& sdBus();

}  // namespace tavrin::tray::freedesktop
