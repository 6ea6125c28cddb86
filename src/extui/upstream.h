// The relay's view of the game's local web interface: the endpoint currently chosen and the
// object that chooses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::extui {

// A monotonic time source, injected so that tests control time.
using Clock = std::function<core::SteadyClock::time_point()>;

// The chosen ExtUI endpoint: a base URL ("http://127.0.0.1:8111/") and the generation of the
// discovery that chose it. A plain value; callers hold and change their own copies freely.
struct Selection {
  std::string scheme;  // "http"
  std::string host;    // without port; an IPv6 literal in brackets
  std::string port;
  std::uint64_t generation = 0;

  std::string hostPort() const { return host + ":" + port; }
  // The URL of `path` on this endpoint, with `rawQuery` after "?" when not empty.
  std::string url(std::string_view path = "/", std::string_view rawQuery = {}) const;
};

class GameUpstream {
 public:
  virtual ~GameUpstream() = default;
  // Drops `selection` when it is the current one; true when it was.
  virtual bool invalidate(const std::optional<Selection>& selection) = 0;
  // The current selection, discovering one when there is none.
  virtual core::Result<Selection> resolve(const core::Context& caller) = 0;
  // The same without blocking; `done` runs once, on whichever thread has the answer.
  using SelectionCallback = std::function<void(core::Result<Selection>)>;
  virtual void resolveLater(const core::Context& caller, SelectionCallback done) = 0;
};

}  // namespace tavrin::extui
