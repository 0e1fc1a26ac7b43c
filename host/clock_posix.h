// The local time of day on Linux.
//
// One clock serves everything: now() and the deadlines of waits both come from
// clock_gettime(CLOCK_REALTIME) turned into local time with localtime_r, so that a tool such as
// faketime moves both alike. (time() can lag the change of the second by a tick; a wait that
// mixed the two would sleep a whole extra second.)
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
};

}  // namespace host
