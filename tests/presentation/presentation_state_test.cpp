/*
 * Exercises the shared state directly, without HTTP handlers: the epoch that names a run of the
 * state, the weapon id rules, the revision counter and the millisecond clock readings. A revision
 * starts at 0 and moves by one for each accepted change, which the tests follow first from one
 * thread and then from several. Where time matters, a hand-turned clock stands in for the steady
 * one.
 */
#include "presentation/presentation_state.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "presentation_fixture.h"

namespace tavrin::presentation {
namespace {

TEST(TimerEpoch, IsTwentySixBase32CharactersFreshEachTime) {
  auto first = newTimerEpoch();
  auto second = newTimerEpoch();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 26u);
  // The allowed set is the base32 alphabet, A to Z and 2 to 7, so 0, 1, 8, 9, lower case and
  // padding would all fail here.
  EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << *first;
  EXPECT_NE(*first, *second);

  auto state = newPresentationState();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->timerEpoch().size(), 26u);
}

TEST(WeaponID, PatternTable) {
  // The length limit is tested on both sides, 128 and 129. The id with a zero byte is built with
  // an explicit length of 3; without it the string would end after "a", which is a valid id.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"cannon_1", true},
      {"a", true},
      {"A.b-C_9", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"with space", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"cannon_1\n", false},
      {std::string("a\0b", 3), false},
      {"a+b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validWeaponID(c.id), c.valid) << c.id;
}

TEST(SelectWeapon, RevisionGrowsOnlyWhenTheIdChanges) {
  PresentationState state("E", steadyClock());
  auto fresh = state.weaponSelection();
  EXPECT_EQ(fresh.schemaVersion, 1);
  EXPECT_EQ(fresh.revision, 0u);
  EXPECT_EQ(fresh.selectedWeaponID, "");

  struct Step {
    const char* id;
    std::uint64_t revision;
  } steps[] = {{"cannon_1", 1}, {"cannon_1", 1}, {"cannon_2", 2}, {"Cannon_2", 3}};
  // Choosing cannon_1 twice leaves the revision at 1. Ids are compared with regard to case, so
  // going from cannon_2 to Cannon_2 counts as a change and gives 3.
  for (const auto& step : steps) {
    auto selected = state.selectWeapon(step.id);
    ASSERT_TRUE(selected) << step.id;
    EXPECT_EQ(selected->schemaVersion, 1);
    EXPECT_EQ(selected->revision, step.revision) << step.id;
    EXPECT_EQ(selected->selectedWeaponID, step.id);
  }

  auto refused = state.selectWeapon("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid shared weapon id");
  // A refused id must leave both the revision and the previous selection as they were.
  EXPECT_EQ(state.weaponSelection().revision, 3u);
  EXPECT_EQ(state.weaponSelection().selectedWeaponID, "Cannon_2");
}

TEST(SelectWeapon, ConcurrentChangesEachRaiseTheRevisionByOne) {
  PresentationState state("E", steadyClock());
  constexpr int threads = 4, perThread = 200;
  std::vector<std::vector<std::uint64_t>> seen(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // No two calls use the same id, so each one is a change and must raise the revision.
        auto selected = state.selectWeapon("w_" + std::to_string(t) + "_" + std::to_string(i));
        // Each thread appends to its own list, and the outer vector keeps its size, so no lock is
        // needed.
        if (selected) seen[t].push_back(selected->revision);
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::set<std::uint64_t> revisions;
  for (const auto& list : seen) revisions.insert(list.begin(), list.end());
  // 4 threads with 200 changes each give 800 different revisions; with 1 the lowest and 800 the
  // highest, none was skipped or handed out twice.
  EXPECT_EQ(revisions.size(), std::size_t{threads * perThread});
  EXPECT_EQ(*revisions.begin(), 1u);
  EXPECT_EQ(*revisions.rbegin(), std::uint64_t{threads * perThread});
  EXPECT_EQ(state.weaponSelection().revision, std::uint64_t{threads * perThread});
}

TEST(TimerRequest, MillisecondsAreTruncatedFromTheStart) {
  testing::ManualClock time;
  PresentationState state("E", time.clock());
  time.advance(std::chrono::microseconds(1999));
  auto outcome = state.timerRequest({}, nullptr);
  // 1999 microseconds are 1.999 ms and become 1, not 2. The clock itself starts at one hour, so
  // the small number also shows that time counts from the state's creation.
  EXPECT_EQ(outcome.presentation.serverNowMs, 1);
  EXPECT_EQ(outcome.presentation.anchorAtMs, 0);
  time.advance(std::chrono::seconds(3600));
  // The total is now 3600001.999 ms. Truncating the whole span gives 3600001, so the earlier
  // fraction is neither lost nor rounded up.
  EXPECT_EQ(state.timerRequest({}, nullptr).presentation.serverNowMs, 3600001);
}

}  // namespace
}  // namespace tavrin::presentation
