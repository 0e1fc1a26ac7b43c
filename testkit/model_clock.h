// Driving the simulated modem's clock in a test as the pty runner drives it: one due task at a
// time, so that what a task schedules for later in the same stretch runs in its turn.
#pragma once

#include <algorithm>
#include <string>

#include "sim/modem_model.h"

namespace testkit {

// Runs `m`'s clock from *now to `until` (microseconds), task by task, and returns what the modem
// said meanwhile; *now ends at `until`.
inline std::string run_model_to(sim::ModemModel& m, sim::Micros* now, sim::Micros until) {
  std::string out;
  while (auto due = m.next_due()) {
    if (*due > until) break;
    *now = std::max(*now, *due);
    m.advance(*now);
    out += m.take_output();
  }
  *now = until;
  m.advance(*now);
  return out + m.take_output();
}

}  // namespace testkit
