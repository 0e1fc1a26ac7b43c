#include "line/ring_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace line {
namespace {

TEST(RingWatch, AnswersAtTheChosenRingWithTheCallerOfThatCall) {
  RingWatch w(2, 10000);
  EXPECT_FALSE(w.take_line("RING", 0));
  EXPECT_FALSE(w.take_line("NMBR = 5551234", 2500));
  EXPECT_EQ(w.ms_to_expiry(2500), 10001);
  EXPECT_TRUE(w.take_line("RING", 5000));
  EXPECT_EQ(w.count(), 2);
  EXPECT_EQ(w.caller().number, "5551234");
  EXPECT_EQ(w.caller().status_text(), "present");
}

// A caller who gives up after one ring leaves nothing to the next call: neither the ring nor
// the number count for it.
TEST(RingWatch, RingsFurtherApartThanTheGapStartAfresh) {
  RingWatch w(2, 10000);
  w.take_line("RING", 0);
  w.take_line("CALLER NUMBER: 111", 1000);
  EXPECT_EQ(w.ms_to_expiry(5000), 6001);
  EXPECT_FALSE(w.expire(11000));
  EXPECT_TRUE(w.expire(11001));
  EXPECT_EQ(w.ms_to_expiry(11001), -1);  // nothing counts: the wait needs no wake-up
  EXPECT_FALSE(w.take_line("RING", 60000));
  EXPECT_EQ(w.count(), 1);
  EXPECT_EQ(w.caller().status, CallerId::Status::kAbsent);
  EXPECT_TRUE(w.take_line("RING", 65000));
}

TEST(RingWatch, NoiseBetweenRingsIsIgnored) {
  RingWatch w(3, 10000);
  for (const char* l : {"OK", "RING", "garbage", "RINGING", "RING", "NO CARRIER"}) {
    EXPECT_FALSE(w.take_line(l, 100));
  }
  EXPECT_EQ(w.count(), 2);
  EXPECT_TRUE(w.take_line("  RING  ", 200));
}

}  // namespace
}  // namespace line
