// Opens a tray destination in the user's browser through the desktop's opener, never a shell. The
// opener and the browser it starts belong to the user's session, not to the Bridge: a new session,
// standard streams on /dev/null, and its own systemd scope where the user's systemd runs, so a
// Ctrl+C or a stop of the Bridge's unit leaves the browser alone.
#pragma once

#include <string>

namespace tavrin::tray::freedesktop {

class UrlOpener {
 public:
  // `program` is looked up on PATH; it runs as {"xdg-open", destination}. Where the user's systemd
  // runs ($XDG_RUNTIME_DIR/systemd/private exists) and `scopeRunner` is on PATH, it runs as
  // {scopeRunner, "--user", "--scope", "--quiet", "--collect", "--", program, destination}.
  explicit UrlOpener(std::string program = "xdg-open", std::string scopeRunner = "systemd-run")
      : program_(std::move(program)), scopeRunner_(std::move(scopeRunner)) {}

  // Returns at once. A failure to start the opener, or an opener that ends with a non-zero status,
  // is logged as "failed to open fixed tray destination" with "destination" and "code". The child is
  // reaped by a waiting thread of its own, so no zombie remains and the tray loop never waits.
  void open(const std::string& destination) const;

 private:
  std::string program_;
  std::string scopeRunner_;
};

}  // namespace tavrin::tray::freedesktop
