// Cancellation context: ends when its source cancels it, its deadline passes or its parent ends.
// Blocking operations take one so that a client that went away, or shutdown, stops them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace tavrin::core {

namespace detail {
struct ContextState;
}

using SteadyClock = std::chrono::steady_clock;

// Unregisters a done-callback when destroyed.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::weak_ptr<detail::ContextState> state, unsigned long id) : state_(std::move(state)), id_(id) {}
  CallbackHandle(CallbackHandle&& other) noexcept { *this = std::move(other); }
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  ~CallbackHandle() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  unsigned long id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  Context() = default;

  bool done() const;
  // Why the context ended: kind cancelled or deadline; empty while it runs.
  std::optional<Error> err() const;
  std::optional<SteadyClock::time_point> deadline() const;

  // Blocks up to `duration`; true when the context ended first.
  bool waitFor(SteadyClock::duration duration) const;
  void wait() const;

  // Runs `callback` once when the context ends, at once when it already has.
  // The callback must not block; it may run on another thread.
  [[nodiscard]] CallbackHandle onDone(std::function<void()> callback) const;

 private:
  friend class CancelSource;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Owns a child context. Destroying the source cancels its context.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context());
  CancelSource(const Context& parent, SteadyClock::time_point deadline);
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  const Context& context() const { return context_; }
  void cancel();

 private:
  Context context_;
  CallbackHandle parentLink_;
};

inline CancelSource withTimeout(const Context& parent, SteadyClock::duration timeout) {
  return CancelSource(parent, SteadyClock::now() + timeout);
}

}  // namespace tavrin::core
