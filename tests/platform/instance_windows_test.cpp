/*
 * Tests the single-instance claim on Windows, where one process can play both instances. A refused
 * claim is a good result with `claimed` false, not an error.
 */
#include <gtest/gtest.h>

#include "platform/instance.h"

namespace tavrin::platform {
namespace {

// A named mutex is per name and session: a second claim, even from the same process, finds it.
TEST(InstanceClaim, SecondClaimFailsUntilReleased) {
  auto first = claimNamedInstance("Local\\TavrinBridge-test");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->claimed);

  auto second = claimNamedInstance("Local\\TavrinBridge-test");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->claimed);
  auto other = claimNamedInstance("Local\\TavrinBridge-other");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_TRUE(other->claimed);
  other->release();

  first->release();
  first->release();
  // `second` is still in scope here, so this also shows that a refused claim does not keep the
  // name taken.
  auto again = claimNamedInstance("Local\\TavrinBridge-test");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->claimed);
  again->release();
}

TEST(InstanceClaim, TheBridgeClaimIsPerUser) {
  auto bridge = claimBridgeInstance();
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
  // This needs the real claim to be free, so it fails while a bridge holds it.
  ASSERT_TRUE(bridge->claimed);
  auto second = claimBridgeInstance();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->claimed);
  bridge->release();
}

}  // namespace
}  // namespace tavrin::platform
