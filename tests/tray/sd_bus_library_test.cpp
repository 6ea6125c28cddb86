#include "tray/linux/sd_bus_library.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::tray::freedesktop {
namespace {

// A desktop without libsystemd, or with a library that is not it, gets a reason, never a crash.
TEST(SdBusLibrary, LoadsOnlyALibraryWithEveryFunction) {
  struct Case {
    const char* library;
    std::string error;  // "" when it loads
  } cases[] = {
      {sdBusLibraryName, ""},
      {"libtavrin-missing.so.0", "cannot load libtavrin-missing.so.0: "},
      {"libc.so.6", "libc.so.6 lacks sd_bus_add_match, sd_bus_add_object_vtable, "},
  };
  for (const auto& c : cases) {
    auto table = loadSdBusFrom(c.library);
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error().message();
      EXPECT_NE(table->open_user, nullptr);
      EXPECT_NE(table->wait, nullptr);  // the table's last function
    } else {
      ASSERT_FALSE(table) << c.library;
      EXPECT_EQ(table.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrin::tray::freedesktop
