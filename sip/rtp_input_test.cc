#include "sip/rtp_input.h"

#include <gtest/gtest.h>

namespace sip {
namespace {

std::vector<uint8_t> frame(uint8_t tag) {
  return std::vector<uint8_t>(160, tag);
}

// What the buffer plays, tick by tick: the frame's tag, or 0 for silence.
std::vector<int> play(JitterBuffer& jb, int ticks) {
  std::vector<int> r;
  for (int i = 0; i < ticks; ++i) {
    auto f = jb.get();
    r.push_back(f ? (*f)[0] : 0);
  }
  return r;
}

TEST(JitterBuffer, ReordersFillsTheGapOfALostFrameAndDropsLateOnes) {
  JitterBuffer jb(3);
  jb.put(10, frame(1));
  jb.put(12, frame(3));                         // 11 comes late
  EXPECT_EQ(play(jb, 1), std::vector<int>{0});  // still filling
  jb.put(11, frame(2));
  jb.put(11, frame(9));  // a duplicate
  jb.put(14, frame(5));  // 13 is lost
  EXPECT_EQ(play(jb, 4), (std::vector<int>{1, 2, 3, 0}));
  jb.put(13, frame(4));  // too late now
  EXPECT_EQ(play(jb, 1), std::vector<int>{5});
}

TEST(JitterBuffer, RunsOnOverTheSequenceWrap) {
  JitterBuffer jb(2);
  uint16_t seq = 65534;
  for (int i = 1; i <= 4; ++i) jb.put(seq++, frame(static_cast<uint8_t>(i)));
  EXPECT_EQ(play(jb, 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(JitterBuffer, ANewSourceStartsAfreshAndTheSizeIsBounded) {
  JitterBuffer jb(1, 5);
  jb.put(100, frame(1));
  jb.put(30000, frame(7));  // a jump: the old frame is forgotten
  EXPECT_EQ(play(jb, 1), std::vector<int>{7});
  for (uint16_t s = 30001; s < 30100; ++s) jb.put(s, frame(8));
  EXPECT_LE(jb.size(), 5u);
}

TEST(TelephoneEvents, OneKeyPerEventWhateverItsRepeats) {
  TelephoneEvents te;
  const std::vector<uint8_t> five{5, 0x0a, 0, 160}, five_end{5, 0x8a, 1, 64},
      hash{11, 0x0a, 0, 160};
  EXPECT_EQ(te.take(1000, five), '5');
  EXPECT_EQ(te.take(1000, five), 0);
  EXPECT_EQ(te.take(1000, five_end), 0);
  EXPECT_EQ(te.take(2000, hash), '#');
  EXPECT_EQ(te.take(3000, std::vector<uint8_t>{200, 0, 0, 0}), 0);  // no key
  EXPECT_EQ(te.take(4000, std::vector<uint8_t>{1, 2}), 0);          // too short
}

}  // namespace
}  // namespace sip
