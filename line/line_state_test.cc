/*
 * Checks that a line's state survives being written and read back, what a nearly empty or
 * unreadable text gives, and how a device becomes a file name.
 */
#include "line/line_state.h"

#include <gtest/gtest.h>

namespace line {
namespace {

TEST(LineState, ReadsBackAsWritten) {
  LineState s;
  s.lockout.times = {1000, 2000};
  s.lockout.until_ms = 99000;
  s.lockout.paused = true;
  CallRecord call;
  // The LL makes the product 64-bit. Nanoseconds of this size are beyond what a double holds
  // exactly, so the value also shows that times stay integers through the JSON.
  call.ring_ns = 1797615605LL * 1000000000;
  call.end_ns = call.ring_ns;
  call.rings = 2;
  call.caller.status = CallerId::Status::kPresent;
  call.caller.number = "111";
  s.call = call;
  s.open_entries = 1;
  CutShortCall cut;
  cut.ring_ns = 5;
  cut.end_ns = 9;
  cut.caller.status = CallerId::Status::kWithheld;
  s.cut_short.push_back(cut);
  const std::optional<LineState> back = parse_state_json(state_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lockout.times, s.lockout.times);
  EXPECT_EQ(back->lockout.until_ms, 99000);
  EXPECT_TRUE(back->lockout.paused);
  ASSERT_TRUE(back->call);
  EXPECT_EQ(back->call->ring_ns, call.ring_ns);
  EXPECT_EQ(back->call->caller.number, "111");
  EXPECT_EQ(back->open_entries, 1);
  ASSERT_EQ(back->cut_short.size(), 1u);
  EXPECT_EQ(back->cut_short[0].end_ns, 9);
  EXPECT_EQ(back->cut_short[0].caller.status, CallerId::Status::kWithheld);
  // Writing the state again and comparing the whole text catches a written field that was lost in
  // reading but has no check of its own above.
  EXPECT_EQ(state_json(*back), state_json(s));

  // An empty object is a valid state with every default, whereas text that is not JSON gives no
  // state at all.
  const std::optional<LineState> empty = parse_state_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->call);
  EXPECT_FALSE(parse_state_json("garbage"));
  EXPECT_EQ(state_path("/srv/m", "/dev/serial/by-id/usb-1"),
            "/srv/m/.mervo-line-_dev_serial_by_id_usb_1");
}

}  // namespace
}  // namespace line
