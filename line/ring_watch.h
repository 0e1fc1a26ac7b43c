// What the modem says while the line waits: the rings of a call and the caller-ID lines that
// come between them (line/caller_id.h).
//
// The modem's lines are fed in one by one (without their CR/LF). "RING" counts a ring. A call
// that the line does not take is unanswered: the caller gave up (a ring that comes more than
// the ring gap after the last one, or none at all, ends the count), or a caller-ID block came
// after rings had been counted: that is the next caller, whose rings begin there, so
// back-to-back callers never merge. A modem sends caller ID between the first and the second
// ring (most networks) or before the first (some): which one, the first block of a call
// shows, and a later block splits the rings accordingly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "line/caller_id.h"

namespace line {

class RingWatch {
 public:
  RingWatch(int rings, int gap_ms) : rings_(rings), gap_ms_(gap_ms) {}

  // A call that rang and was not taken.
  struct Unanswered {
    int rings = 0;
    CallerId caller;
    int64_t first_ms = 0;  // its first ring (steady clock)
    bool held = false;     // hold() was called for it: the line let it ring on
  };

  // One line from the modem at `now_ms` (a steady clock). True when this ring completes the
  // count: the call is to be taken.
  bool take_line(std::string_view line, int64_t now_ms);
  // True when rings were counted and the gap since the last one has passed (the caller gave
  // up); the count then starts afresh. The wait need only wake for this while rings count.
  bool expire(int64_t now_ms);
  // Milliseconds until the count expires, or -1 while nothing counts (no wake-up needed).
  int64_t ms_to_expiry(int64_t now_ms) const;
  // The last call that ended unanswered (by expire, or by the next caller's caller ID), once.
  std::optional<Unanswered> take_unanswered();

  // The call that rings now is not to be taken: it rings on until it ends.
  void hold() { held_ = true; }
  bool held() const { return held_; }
  // The ring at which calls are taken, and the ring gap, from now on.
  void set_rings(int rings) { rings_ = rings; }
  void set_gap_ms(int gap_ms) { gap_ms_ = gap_ms; }

  int count() const { return count_; }
  const CallerId& caller() const { return caller_; }
  int64_t first_ms() const { return first_ms_; }  // the first ring of the call that rings now
  // Forgets the rings and the caller (after a call, or when they expired).
  void reset();

 private:
  void end_unanswered(int rings);

  int rings_;
  int gap_ms_;
  int count_ = 0;
  bool heard_ = false;           // caller-ID lines came for this call
  bool cid_since_ring_ = false;  // a caller-ID line came after the last ring
  bool cid_first_ = false;       // this call's caller ID came before its first ring
  bool held_ = false;
  int64_t last_ms_ = 0;
  int64_t first_ms_ = 0;
  int64_t last_ring_ms_ = 0;
  CallerId caller_;
  std::optional<Unanswered> unanswered_;
};

}  // namespace line
