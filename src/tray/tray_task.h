// The tray's own thread, shared by every desktop backend: start-up blocks until the backend has shown
// its icon or failed, and closing acts once and waits at most two seconds.
#pragma once

#include <memory>

#include "core/error.h"
#include "tray/tray.h"

namespace tavrin::tray {

// One desktop's icon. start() and run() are called on the tray thread, one after the other; stop() may
// be called from any thread, at any time after start() succeeded.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Shows the icon (with its one start-up balloon); an error ends the start.
  virtual core::Status start() = 0;
  // The event loop: returns once stop() was called or the loop failed, after removing the icon.
  virtual void run() = 0;
  // Asks run() to return; never blocks.
  virtual void stop() = 0;
};

// Runs the backend on a new thread and blocks until start() has answered. On success the controller's
// close() stops the backend once and waits for the thread at most two seconds; a thread still running
// then keeps the backend alive and ends on its own.
core::Result<std::unique_ptr<TrayController>> runTrayTask(std::unique_ptr<TrayBackend> backend);

}  // namespace tavrin::tray
