/*
 * Keeps the shared weapon selection and the shared timer in memory, each with its own revision.
 * Selection and timer calls build their reply while still holding the one lock, so a reply never
 * mixes two states. The timer has no thread of its own: it expires only when a later request finds
 * that its readers have been silent too long. A writer must name the current epoch and revision,
 * or it gets the present state back as a conflict.
 */
#include "presentation/presentation_state.h"

#include <mutex>
#include <regex>

#include "platform/random.h"

namespace tavrin::presentation {

namespace {

// Compiled once; `regex_match` needs the whole ID to match, so a trailing line feed fails.
const std::regex weaponIDPattern("^[A-Za-z0-9_.-]{1,128}$");

// Byte 37 gives 37 % 32 = 5, the letter F.
constexpr std::string_view base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t timerEpochLength = 26;

}  // namespace

MonotonicClock steadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

bool validWeaponID(std::string_view id) { return std::regex_match(id.begin(), id.end(), weaponIDPattern); }

core::Result<std::string> newTimerEpoch() {
  auto bytes = platform::randomBytes(timerEpochLength);
  if (!bytes) return core::fail(bytes.error().wrap("timer epoch"));
  std::string epoch;
  // 256 is a multiple of 32, so every character is equally likely.
  for (unsigned char byte : *bytes) epoch += base32Alphabet[byte % base32Alphabet.size()];
  return epoch;
}

core::Result<std::unique_ptr<PresentationState>> newPresentationState(MonotonicClock clock) {
  auto epoch = newTimerEpoch();
  if (!epoch) return core::fail(epoch.error());
  return std::make_unique<PresentationState>(std::move(*epoch), std::move(clock));
}

// The class must declare clock_ before startedAt_: members are initialised in declaration order,
// and startedAt_ calls the clock.
PresentationState::PresentationState(std::string timerEpoch, MonotonicClock clock)
    : timerEpoch_(std::move(timerEpoch)), clock_(std::move(clock)), startedAt_(clock_()) {}

WeaponSelectionState PresentationState::weaponSelection() const {
  std::shared_lock lock(mu_);
  return {1, revision_, selectedWeaponID_};
}

core::Result<WeaponSelectionState> PresentationState::selectWeapon(std::string_view id) {
  if (!validWeaponID(id)) return core::fail("invalid shared weapon id", core::ErrorKind::invalid);
  std::unique_lock lock(mu_);
  // Selecting the same ID again leaves the revision alone, so a repeated request does not look
  // like a change.
  if (id != selectedWeaponID_) {
    selectedWeaponID_ = id;
    ++revision_;
  }
  return WeaponSelectionState{1, revision_, selectedWeaponID_};
}

// Takes the exclusive lock even without a write, because a plain read may also mark presence or
// drop the timer.
TimerOutcome PresentationState::timerRequest(TimerCaller caller, const TimerWrite* write) {
  std::unique_lock lock(mu_);
  // Read under the lock, so a request cannot store a moment older than one already stored.
  const Moment now = clock_();
  // Both looks at the readers come before this request marks itself.
  const bool readersPresent = seenWithin(timerReaderSeenAt_, now, presenceWindow);
  // A silence of exactly 900 seconds still keeps the timer. Dropping it raises the revision, say
  // from 4 to 5, so a write that still expects 4 ends as a conflict below.
  if (timer_ && (!timerReaderSeenAt_ || now - *timerReaderSeenAt_ > readerTimeout)) {
    timer_.reset();
    ++timerRevision_;
  }
  if (caller.reader) timerReaderSeenAt_ = now;
  if (caller.desktop) desktopSeenAt_ = now;

  if (write) {
    if (write->epoch != timerEpoch_ || write->expectedRevision != timerRevision_) {
      return {true, timerSnapshot(now, readersPresent)};
    }
    timer_ = write->timer;
    timerAt_ = now;
    ++timerRevision_;
  }
  return {false, timerSnapshot(now, readersPresent)};
}

// desktopPresent includes the caller of this very request, while readersPresent was worked out
// before the caller was marked: the first reader ever seen gets false.
TimerPresentation PresentationState::timerSnapshot(Moment now, bool readersPresent) const {
  TimerPresentation snapshot;
  snapshot.epoch = timerEpoch_;
  snapshot.revision = timerRevision_;
  snapshot.serverNowMs = millisecondsSinceStart(now);
  snapshot.anchorAtMs = timer_ ? millisecondsSinceStart(timerAt_) : 0;
  snapshot.desktopPresent = seenWithin(desktopSeenAt_, now, presenceWindow);
  snapshot.timer = timer_;
  snapshot.readersPresent = readersPresent;
  return snapshot;
}

std::int64_t PresentationState::millisecondsSinceStart(Moment moment) const {
  // duration_cast truncates toward zero, as whole milliseconds are counted.
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment - startedAt_).count();
}

// The bound is strict: a caller last seen exactly one window ago counts as absent, as does one
// never seen.
bool PresentationState::seenWithin(const std::optional<Moment>& seenAt, Moment now, std::chrono::nanoseconds window) {
  return seenAt && now - *seenAt < window;
}

}  // namespace tavrin::presentation
