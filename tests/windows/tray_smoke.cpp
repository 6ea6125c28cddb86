// Starts the Windows notification-area icon, then closes it: a program to run by hand on Windows
// (or under an emulator) to see the icon, its balloon, menu and About dialog. With an argument it
// keeps the icon for that many seconds first, or until Exit is chosen from the menu.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tray/tray.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
  std::mutex mutex;
  std::condition_variable exitRequested;
  bool exiting = false;
  auto config = tavrin::tray::defaultTrayConfig("127.0.0.1:8878", [&] {
    std::lock_guard lock(mutex);
    exiting = true;
    exitRequested.notify_all();
  });
  auto tray = tavrin::tray::startTray(config);
  if (!tray) {
    std::fprintf(stderr, "notification area icon unavailable: %s\n", tray.error().message().c_str());
    return 1;
  }
  {
    std::unique_lock lock(mutex);
    exitRequested.wait_for(lock, std::chrono::seconds(seconds), [&] { return exiting; });
  }
  (*tray)->close();
  (*tray)->close();  // a second close returns at once
  std::puts("tray started and closed");
  return 0;
}
