#include "sip/rtp_input.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(te.take(1000, true, five), '5');
  EXPECT_EQ(te.take(1000, false, five), 0);
  EXPECT_EQ(te.take(1000, false, five_end), 0);
  EXPECT_EQ(te.take(2000, true, hash), '#');
  EXPECT_EQ(te.take(3000, true, std::vector<uint8_t>{200, 0, 0, 0}), 0);  // no key
  EXPECT_EQ(te.take(4000, true, std::vector<uint8_t>{1, 2}), 0);          // too short
}

// One telephone-event packet: its timestamp, marker bit, event code and end bit.
struct EventPacket {
  uint32_t ts;
  bool marker;
  uint8_t code;
  bool end;
};

// Packets as a network may deliver them, and the keys the modem must get: each once.
TEST(TelephoneEvents, KeysSurviveLossReorderingAndLongEvents) {
  const struct {
    const char* what;
    std::vector<EventPacket> packets;
    std::string keys;
  } cases[] = {
      {"a key as baresip sends it: start, repeats, three ends",
       {{1000, true, 5, false},
        {1000, false, 5, false},
        {1000, false, 5, true},
        {1000, false, 5, true},
        {1000, false, 5, true}},
       "5"},
      {"one key twice",
       {{1000, true, 5, false}, {1000, false, 5, true}, {2920, true, 5, false}},
       "55"},
      {"a late end of a key after the next one began",
       {{1000, true, 5, false},
        {2920, true, 3, false},
        {1000, false, 5, true},
        {2920, false, 3, true}},
       "53"},
      {"a late start of a key after the next one began",
       {{1000, false, 5, false}, {2920, true, 3, false}, {1000, true, 5, false}},
       "53"},
      {"only the ends came", {{1000, false, 7, true}, {1000, false, 7, true}}, "7"},
      {"a key held past the 16-bit duration: a second segment without the marker",
       {{1000, true, 9, false}, {66535, false, 9, false}, {66535, false, 9, true}},
       "9"},
      {"the same key again, its first packet lost",
       {{1000, true, 5, false}, {1000, false, 5, true}, {2920, false, 5, false}},
       "55"},
      {"another key without the marker", {{1000, true, 5, false}, {2920, false, 6, false}}, "56"},
      {"over the timestamp's wrap",
       {{0xffffff00u, true, 1, false},
        {0xffffff00u, false, 1, true},
        {0x100, true, 2, false},
        {0xffffff00u, false, 1, true}},
       "12"},
      {"a new source whose clock lies far behind",
       {{900000, true, 5, true}, {100, true, 3, false}},
       "53"},
  };
  for (const auto& c : cases) {
    TelephoneEvents te;
    std::string keys;
    for (const EventPacket& p : c.packets) {
      const std::vector<uint8_t> payload{p.code, static_cast<uint8_t>(p.end ? 0x8a : 0x0a), 0, 160};
      if (char k = te.take(p.ts, p.marker, payload)) keys += k;
    }
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

}  // namespace
}  // namespace sip
