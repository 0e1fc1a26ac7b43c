// The local time of day on Linux.
//
// One clock serves everything: now() and the deadlines of waits both come from
// clock_gettime(CLOCK_REALTIME) turned into local time with localtime_r, so that a tool such as
// faketime moves both alike. (time() can lag the change of the second by a tick; a wait that
// mixed the two would sleep a whole extra second.)
//
// A wait for a time-out sleeps straight to the second at which the test fires. Two things
// could make such a sleep end late: the clock being set (by hand, or stepped by NTP), and a
// change of the local time's offset (daylight saving) within the wait. The first is caught by
// a timer that the kernel cancels whenever the clock is set (clock_change_fd, polled with the
// wait); for the second the sleep is cut to the next second whenever the offset at the firing
// moment differs from the offset now, and the loop then looks once a second as before.
#pragma once

#include "host/host.h"

namespace host {

class PosixClock : public Clock {
 public:
  TimeOfDay now() override;
  // Sleeps with nanosleep, resumed after a signal until the whole time has passed.
  void delay(int ms) override;
  // Milliseconds until the clock's second changes, plus one so that a wait that ends then
  // sees the new second.
  static int ms_to_next_second();
  // Milliseconds until the time-out test comes out true (plus one, as above); 0 once it has.
  static int ms_to_expiry(const Timeout& t);
  // A descriptor that becomes readable when the clock is set, for waits to poll along with
  // their time-out (-1 where the system has none); call clock_change_seen after it was.
  static int clock_change_fd();
  static void clock_change_seen();
};

}  // namespace host
