// The state that the desktop page and a paired phone share: the selected weapon with its
// revision, and one timer with its epoch, revision and the presence of its callers. One
// object per relay, in memory only; every field sits behind one reader/writer lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::presentation {

// Every duration here is measured on a monotonic clock, so changes of the system clock move
// nothing. Tests inject their own.
using Moment = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Moment()>;
MonotonicClock steadyClock();

inline constexpr auto presenceWindow = std::chrono::seconds(5);
inline constexpr auto readerTimeout = std::chrono::seconds(900);

struct WeaponSelectionState {
  int schemaVersion = 0;
  std::uint64_t revision = 0;
  std::string selectedWeaponID;
};

// The timer as a writer sends it; stored and returned unchanged.
struct TimerProjection {
  bool active = false;
  double elapsedSec = 0;
  std::int64_t cycleSeconds = 0;
  std::int64_t lifeIndex = 0;

  bool operator==(const TimerProjection&) const = default;
};

// The reply document of every timer request.
struct TimerPresentation {
  int schemaVersion = 1;
  std::string epoch;
  std::uint64_t revision = 0;
  std::int64_t serverNowMs = 0;
  std::int64_t anchorAtMs = 0;
  bool desktopPresent = false;
  std::optional<TimerProjection> timer;
  bool readersPresent = false;
};

// A validated timer write: the epoch and revision the writer last saw, and its new timer.
struct TimerWrite {
  std::string epoch;
  std::uint64_t expectedRevision = 0;
  TimerProjection timer;
};

// Who is asking, decided by the handler from the listener and the Origin.
struct TimerCaller {
  bool desktop = false;
  bool reader = false;
};

struct TimerOutcome {
  bool conflict = false;  // a write named another epoch or revision; nothing was stored
  TimerPresentation presentation;
};

// 26 characters of the RFC 4648 base32 alphabet from the cryptographic random source.
core::Result<std::string> newTimerEpoch();

class PresentationState {
 public:
  // `timerEpoch` never changes; the clock is read once now for the millisecond origin.
  PresentationState(std::string timerEpoch, MonotonicClock clock = steadyClock());

  // A copy of the selection, schema version 1.
  WeaponSelectionState weaponSelection() const;
  // Selects `id` when it matches the weapon-ID pattern; the revision grows only when the ID
  // changes. On a mismatch: the error "invalid shared weapon id" and nothing changes.
  core::Result<WeaponSelectionState> selectWeapon(std::string_view id);

  // One timer request after its body was validated: notes the caller's presence, drops a
  // timer that no reader has asked for within the reader timeout, applies `write` when it
  // names the current epoch and revision, and reports the state as of that moment.
  TimerOutcome timerRequest(TimerCaller caller, const TimerWrite* write);

  const std::string& timerEpoch() const { return timerEpoch_; }

 private:
  TimerPresentation timerSnapshot(Moment now, bool readersPresent) const;  // lock held
  std::int64_t millisecondsSinceStart(Moment moment) const;
  static bool seenWithin(const std::optional<Moment>& seenAt, Moment now, std::chrono::nanoseconds window);

  mutable std::shared_mutex mu_;
  std::uint64_t revision_ = 0;
  std::string selectedWeaponID_;
  const std::string timerEpoch_;
  std::uint64_t timerRevision_ = 0;
  std::optional<TimerProjection> timer_;
  Moment timerAt_{};
  MonotonicClock clock_;
  const Moment startedAt_;
  std::optional<Moment> desktopSeenAt_;
  std::optional<Moment> timerReaderSeenAt_;
};

// A new state with a fresh random epoch; fails only when the random source does.
core::Result<std::unique_ptr<PresentationState>> newPresentationState(MonotonicClock clock = steadyClock());

// The weapon-ID rule: 1 to 128 ASCII letters, digits, "_", "." or "-", nothing else.
bool validWeaponID(std::string_view id);

}  // namespace tavrin::presentation
