// Opens a tray destination in the user's browser through the desktop's opener, never a shell.
#pragma once

#include <string>

namespace tavrin::tray::freedesktop {

class UrlOpener {
 public:
  // `program` is looked up on PATH; it runs as {"xdg-open", destination}.
  explicit UrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  // Returns at once. A failure to start the opener, or an opener that ends with a non-zero status,
  // is logged as "failed to open fixed tray destination" with "destination" and "code". The child is
  // reaped by a waiting thread of its own, so no zombie remains and the tray loop never waits.
  void open(const std::string& destination) const;

 private:
  std::string program_;
};

}  // namespace tavrin::tray::freedesktop
