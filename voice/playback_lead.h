// How far playback may run ahead of the caller's ear, and when it looks again: a few hundred
// milliseconds of voice toward the telephone, topped up about four times a second.
//
// A serial port's kernel queue holds about 4 KB, over a second of voice, and playback could
// fill it far faster than the modem plays. A key would then stop the data at our end while the
// caller still hears a second of the prompt, the end of the data (DLE ETX) would go out a
// second before the voice ends, so that keys pressed in that last second come too late to
// count, and the wait for "VCON" would start while the modem still has a second to play.
//
// So playback keeps what is ahead of the caller's ear under a bound, kLeadMs of voice at the
// file's rate. What is ahead is more than the device's queue (SerialPort::unsent): a modem
// takes bytes into a buffer of its own at the line's speed and holds us off with XOFF when it
// is full, so that the queue runs dry in bursts and stands still in between. Playback counts
// it itself: the voice bytes it wrote (a pair of DLEs is one), less what the voice rate has
// played since, and never less than the queue shows. A look measures the queue once and tops what
// is ahead up to the bound in one write; then it sleeps until only kLowMs is left, waking early
// only for the modem's bytes, the console's keys. That is about four looks a second at every
// compression, each one queue query and one write.
//
// That count holds only for a device that plays at the voice rate. Until a look has shown so
// (twice in a row the queue still there, gone down no faster than the voice plays: a modem
// that holds us off, a UART at the modem's pace), playback keeps the queue itself under a
// shorter bound, kProbeMs, and a queue that ran dry before the look makes the next sleeps
// shorter, down to a fifth, so that a line faster than the voice (a test modem playing faster
// than real time) is kept busy. A modem with a buffer shows its pace once the buffer is full;
// one that never holds us off stays at this pace, looking as often as it takes the bytes.
// Counted, what is ahead is never taken for more than kModemBuffer above the queue, lest a
// fast device that once looked paced be left without data.
//
// A refused write (the modem holds the device, its buffer full) is offered again half a
// probe bound's time later; nothing is retried at once.
//
// A device that cannot tell its queue (a pseudo-terminal says 0, even right after a write
// that no serial line could have sent yet) is written to as fast as it takes the bytes, a
// probe bound's worth per write, and rests whenever it takes less than it is offered, which
// shows it full: as long as a bound and a half takes to drain at the file's rate, or at the
// rate it drained during the rests where that is faster (from then on it is offered three
// bounds' worth, twice that after each offer taken whole, up to 4 KB, so that a look after a
// rest is one write). There the bound cannot act: what the device holds is what it took.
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
  // The most voice ahead of the caller's ear, and what is left when the next write goes out,
  // on a device that plays at the voice rate; the queue's bound before it has shown that.
  static constexpr int kLeadMs = 350;
  static constexpr int kLowMs = 80;
  static constexpr int kProbeMs = 100;
  // The least probe bound in bytes, and the most a modem is taken to hold beyond the queue.
  static constexpr size_t kMinBound = 128;
  static constexpr size_t kModemBuffer = 1024;

  // Voice data bytes a second for an AT+VSM value, from the codec's table; an unknown value
  // counts as the fastest known rate, so that the queue never runs dry through our waiting.
  static int rate_for_vsm(int vsm);

  PlaybackLead(host::SerialPort& port, host::Clock& clock, int rate, int stall_ms);

  // The most one look hands over, and the least worth a write (a smaller room waits, unless
  // it takes the rest of the file).
  size_t bound() const { return lead_; }
  size_t least() const { return paced_ ? (lead_ - low_) / 2 : probe_ / 4; }
  // The probe bound.
  size_t probe_bound() const { return probe_; }
  // True once a look has shown that the device plays at the voice rate.
  bool paced() const { return paced_; }
  // What is ahead of the caller's ear, as counted at the last look or write.
  size_t ahead() const { return ahead_; }

  // Measures the queue: how many bytes may go to the device now (0: none; wait for
  // ms_for_room()). Call once per look.
  size_t room();
  // After a look that found no room: milliseconds to sleep before the next look.
  int ms_for_room();
  // After a look's write: `taken` bytes the device took, `left` it did not, and of the taken
  // the `voice` bytes they carry (a data byte 16 goes out as a pair of DLEs, and the modem plays
  // the pair as one byte; counting the pairs twice would count more ahead of the ear than there
  // is). Returns the milliseconds to sleep before the next look (0: look again at once).
  int ms_after_write(size_t taken, size_t left, size_t voice);
  int ms_after_write(size_t taken, size_t left) { return ms_after_write(taken, left, taken); }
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
  // Milliseconds since the last call (0 at the first, and when the clock went back).
  int64_t elapsed_ms();

  host::SerialPort& port_;
  host::Clock& clock_;
  int rate_;
  size_t probe_;       // the queue's bound until paced
  size_t lead_, low_;  // kLeadMs and kLowMs in bytes
  int stall_ms_;
  size_t queued_ = 0;      // the queue at the last look
  size_t after_ = 0;       // what the last look left queued, as far as we know
  size_t ahead_ = 0;       // written and not yet played, as counted
  bool paced_ = false;     // see paced()
  int paced_looks_ = 0;    // looks in a row that showed the voice rate
  int64_t clock_ms_ = -1;  // the clock at the last elapsed_ms (-1: not yet read)
  int stalled_ms_ = 0;     // slept since the queue last went down
  int refused_ms_ = 0;     // slept since the device last took a byte
  bool held_ = false;      // see held()
  bool probed_ = false;    // a write has shown whether the device tells its queue
  bool tells_ = true;      // ... and it does
  bool refused_ = false;   // the device has taken less than it was offered
  size_t offer_ = 0;       // what a device that cannot tell is offered after a refusal
  int rest_ms_ = 0;        // ... and the rest before that offer (0: none)
  size_t drained_ = 0;     // taken after the rests so far
  size_t rested_ms_ = 0;   // ... and the rests' time

  static constexpr size_t kMaxOffer = 4096;

  int share_ = kShare;  // of the queue's drain time slept after a write while probing, percent

  static constexpr int kShare = 90;  // wake while the queue still holds a tenth
  static constexpr int kMinShare = 20;
  static constexpr int kMinPacedLookMs = 20;  // a shorter look cannot show the pace
};

}  // namespace voice
