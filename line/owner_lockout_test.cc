#include "line/owner_lockout.h"

#include <gtest/gtest.h>

namespace line {
namespace {

constexpr int64_t kMinute = 60000;

// Six failures within the hour across calls pause the owner for an hour; the end of the
// pause is reported once; failures spread wider than the window never pause.
TEST(OwnerLockout, PausesAfterRepeatedFailuresAcrossCalls) {
  OwnerLockout l(6, 60 * kMinute, 60 * kMinute);
  EXPECT_FALSE(l.record(3, 0));
  EXPECT_FALSE(l.record(2, 10 * kMinute));
  EXPECT_FALSE(l.locked(10 * kMinute));
  EXPECT_TRUE(l.record(1, 20 * kMinute));
  EXPECT_TRUE(l.locked(20 * kMinute));
  EXPECT_TRUE(l.locked(79 * kMinute));
  EXPECT_FALSE(l.ended(79 * kMinute));
  EXPECT_FALSE(l.record(3, 30 * kMinute));  // within a pause nothing starts a new one
  EXPECT_FALSE(l.locked(80 * kMinute));
  EXPECT_TRUE(l.ended(80 * kMinute));
  EXPECT_FALSE(l.ended(81 * kMinute));

  OwnerLockout spread(6, 60 * kMinute, 60 * kMinute);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(spread.record(1, i * 15 * kMinute));
}

TEST(OwnerLockout, APauseOfNoMinutesNeverLocks) {
  OwnerLockout l(1, kMinute, 0);
  EXPECT_FALSE(l.record(5, 0));
  EXPECT_FALSE(l.locked(0));
}

}  // namespace
}  // namespace line
