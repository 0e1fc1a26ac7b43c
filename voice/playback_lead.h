// How far playback may run ahead of the modem: a short queue toward the telephone.
//
// A serial port's kernel queue holds about 4 KB, over a second of voice, and playback could
// fill it far faster than the modem plays. A key would then stop the data at our end while the
// caller still hears a second of the prompt, the end of the data (DLE ETX) would go out a
// second before the voice ends, so that keys pressed in that last second come too late to
// count, and the wait for "VCON" would start while the modem still has a second to play.
//
// So playback keeps what the device holds unsent (SerialPort::unsent) under a bound of about
// 100 ms of voice at the file's rate. When the next run would go above it, playback sleeps
// until the queue will have drained to half the bound at that rate, looking at the modem and
// the console when anything arrives, and then refills it: about twenty wake-ups a second, each
// writing a few runs. At the end of the file it waits until the queue is empty before DLE ETX.
// A device that cannot tell its queue (a pseudo-terminal says 0) is never waited for: there the
// writes run ahead as far as the device takes them, as before.
//
// The modem's own flow control still holds our writes when its buffer is full. A queue that
// does not go down at all for the stall time (the modem holds us off, or plays far slower than
// the file's rate) is not waited for any longer: the writes then wait in the device as they
// would without the bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace voice {

class PlaybackLead {
 public:
  // The lead in time, and the least bound in bytes (room for two of the longest runs).
  static constexpr int kLeadMs = 100;
  static constexpr size_t kMinBound = 128;

  // Voice data bytes a second for an AT+VSM value, from the codec's table; an unknown value
  // counts as the fastest known rate, so that the queue never runs dry through our waiting.
  static int rate_for_vsm(int vsm);

  PlaybackLead(host::SerialPort& port, int rate, int stall_ms);

  size_t bound() const { return bound_; }
  // Milliseconds to sleep before `n` more bytes may be written (0: write now).
  int ms_before(size_t n);
  // Milliseconds to sleep before the end of the data may go out (0: the queue is empty).
  int ms_before_end();

 private:
  // Milliseconds until the queue of `queued` bytes will have drained to `target`, counting a
  // sleep that finds the queue no shorter toward the stall time.
  int sleep_until(size_t queued, size_t target);

  host::SerialPort& port_;
  int rate_;
  size_t bound_;
  int stall_ms_;
  size_t last_ = 0;     // the queue at the last look
  int stalled_ms_ = 0;  // slept since the queue last went down
};

}  // namespace voice
