// How far playback may run ahead of the modem, and when it looks again: a short queue toward
// the telephone, refilled a few times a second.
//
// A serial port's kernel queue holds about 4 KB, over a second of voice, and playback could
// fill it far faster than the modem plays. A key would then stop the data at our end while the
// caller still hears a second of the prompt, the end of the data (DLE ETX) would go out a
// second before the voice ends, so that keys pressed in that last second come too late to
// count, and the wait for "VCON" would start while the modem still has a second to play.
//
// So playback keeps what the device holds unsent (SerialPort::unsent) under a bound of about
// 100 ms of voice at the file's rate. At each look it measures the queue once and hands the
// device, in one write, as much as the bound leaves room for; then it sleeps until the queue
// will have room for about as much again, waking early only for the modem's bytes, the
// console's keys. That is about
// ten looks a second at every compression, each one write, where a write per small run and a retry
// at every short write cost a thousand.
//
// The sleep is reckoned from the queue at the file's rate: the next look comes while a tenth
// of the bound is still queued. A queue that ran dry before the look (a line faster than the
// voice, a modem that takes the bytes into a buffer of its own) makes the next sleeps shorter,
// down to a fifth, so that a fast line is kept busy and the modem's buffer fills; a queue still
// there at the look lets them grow back, and a write refused while the modem holds the device
// (its buffer is full) puts them back at once. A refused write is offered again half a bound's
// time later; nothing is retried at once.
//
// A device that cannot tell its queue (a pseudo-terminal says 0, even right after a write
// that no serial line could have sent yet) is written to as fast as it takes the bytes, a
// bound's worth per write, and rests whenever it takes less than it is offered, which shows it
// full: as long as a bound and a half takes to drain at the file's rate, or at the rate it
// drained during the rests where that is faster (from then on it is offered three bounds'
// worth, twice that after each offer taken whole, up to 4 KB, so that a look after a rest is one
// write). There the bound cannot act: what the device holds is what it took.
//
// The modem's own flow control still holds our writes when its buffer is full. A queue that
// does not go down at all for the stall time (the modem holds us off, or plays far slower than
// the file's rate), or a device that takes nothing for that long, is not waited for any longer:
// the writes then wait in the device as they would without the bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace voice {

class PlaybackLead {
 public:
  // The lead in time, and the least bound in bytes.
  static constexpr int kLeadMs = 100;
  static constexpr size_t kMinBound = 128;

  // Voice data bytes a second for an AT+VSM value, from the codec's table; an unknown value
  // counts as the fastest known rate, so that the queue never runs dry through our waiting.
  static int rate_for_vsm(int vsm);

  PlaybackLead(host::SerialPort& port, int rate, int stall_ms);

  size_t bound() const { return bound_; }

  // Measures the queue: how many bytes may go to the device now (0: none; wait for
  // ms_for_room()). Call once per look.
  size_t room();
  // After a look that found no room: milliseconds to sleep before the next look.
  int ms_for_room();
  // After a look's write: `taken` bytes the device took, `left` it did not. Returns the
  // milliseconds to sleep before the next look (0: look again at once).
  int ms_after_write(size_t taken, size_t left);
  // True after ms_for_room or ms_after_write when the queue has not gone down, or the device
  // has taken nothing, for the stall time: write and let the device wait.
  bool held() const { return held_; }
  // Milliseconds to sleep before the end of the data may go out (0: the queue is empty, has
  // been held for the stall time, or cannot be told).
  int ms_before_end();
  // False once a write showed that the device cannot tell its queue.
  bool tells() const { return tells_; }

 private:
  // Milliseconds until a queue of `queued` bytes will have drained to `target` at the file's
  // rate, counting a sleep that finds the queue no shorter toward the stall time.
  int sleep_until(size_t queued, size_t target);
  int ms_for(size_t bytes) const;

  host::SerialPort& port_;
  int rate_;
  size_t bound_;
  int stall_ms_;
  size_t queued_ = 0;     // the queue at the last look
  size_t after_ = 0;      // what the last look left queued, as far as we know
  int stalled_ms_ = 0;    // slept since the queue last went down
  int refused_ms_ = 0;    // slept since the device last took a byte
  bool held_ = false;     // see held()
  bool probed_ = false;   // a write has shown whether the device tells its queue
  bool tells_ = true;     // ... and it does
  bool refused_ = false;  // the device has taken less than it was offered
  size_t offer_ = 0;      // what a device that cannot tell is offered after a refusal
  int rest_ms_ = 0;       // ... and the rest before that offer (0: none)
  size_t drained_ = 0;    // taken after the rests so far
  size_t rested_ms_ = 0;  // ... and the rests' time

  static constexpr size_t kMaxOffer = 4096;

  int share_ = kShare;  // of the queue's drain time slept after a write, in percent

  static constexpr int kShare = 90;  // wake while the queue still holds a tenth
  static constexpr int kMinShare = 20;
};

}  // namespace voice
