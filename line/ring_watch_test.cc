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

// A caller who gave up is an unanswered call of its own, with its rings and its caller.
TEST(RingWatch, ACallerWhoGaveUpIsUnanswered) {
  RingWatch w(3, 10000);
  w.take_line("RING", 0);
  w.take_line("NMBR = 111", 2500);
  w.take_line("RING", 5000);
  EXPECT_FALSE(w.take_unanswered());
  EXPECT_TRUE(w.expire(15001));
  auto u = w.take_unanswered();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->rings, 2);
  EXPECT_EQ(u->caller.number, "111");
  EXPECT_EQ(u->first_ms, 0);
  EXPECT_FALSE(u->held);
  EXPECT_FALSE(w.take_unanswered());  // once
}

// Back-to-back callers: the second one's caller ID, after rings of the first, starts a call of
// its own, whichever order the network sends caller ID and rings in.
TEST(RingWatch, TheNextCallersCallerIdStartsANewCall) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // 1 s apart
    int first_rings;
    const char* first_number;
    int second_count;
  };
  for (const Case& c : {
           Case{"caller ID after the first ring",
                {"RING", "NMBR = 111", "RING", "RING", "NMBR = 222"},
                2,
                "111",
                1},
           Case{"caller ID before the first ring",
                {"NMBR = 111", "RING", "RING", "NMBR = 222", "RING"},
                2,
                "111",
                1},
           Case{"a first caller without caller ID",
                {"RING", "RING", "RING", "NMBR = 222"},
                2,
                nullptr,
                1},
       }) {
    SCOPED_TRACE(c.what);
    RingWatch w(5, 10000);
    int64_t t = 0;
    for (const std::string& l : c.lines) EXPECT_FALSE(w.take_line(l, t += 1000));
    auto u = w.take_unanswered();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->rings, c.first_rings);
    EXPECT_EQ(u->caller.number,
              c.first_number ? std::optional<std::string>(c.first_number) : std::nullopt);
    EXPECT_EQ(w.count(), c.second_count);
    EXPECT_EQ(w.caller().number, "222");
  }
  // A caller-ID block of several lines is one block: it starts one call.
  RingWatch w(3, 10000);
  for (const char* l : {"RING", "DATE = 1218", "TIME = 1840", "NMBR = 111", "NAME = ANN"}) {
    w.take_line(l, 100);
  }
  EXPECT_FALSE(w.take_unanswered());
  EXPECT_EQ(w.caller().name, "ANN");
}

// A held call (one the line lets ring on) is never taken; it ends unanswered and held.
TEST(RingWatch, AHeldCallRingsOn) {
  RingWatch w(2, 10000);
  w.take_line("RING", 0);
  w.hold();
  for (int i = 1; i < 6; ++i) EXPECT_FALSE(w.take_line("RING", i * 5000));
  EXPECT_TRUE(w.expire(40000));
  auto u = w.take_unanswered();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->held);
  EXPECT_EQ(u->rings, 6);
  EXPECT_FALSE(w.held());
  w.set_rings(1);  // the toll saver's ring
  EXPECT_TRUE(w.take_line("RING", 50000));
}

}  // namespace
}  // namespace line
