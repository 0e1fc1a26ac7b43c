// What the modem says while the line waits: the rings of a call and the caller-ID lines that
// come between them (line/caller_id.h).
//
// The modem's lines are fed in one by one (without their CR/LF). "RING" counts a ring. A ring
// that comes more than the ring gap after the last one (or after the caller-ID lines) starts a
// new call: the caller before gave up.
#pragma once

#include <cstdint>
#include <string_view>

#include "line/caller_id.h"

namespace line {

class RingWatch {
 public:
  RingWatch(int rings, int gap_ms) : rings_(rings), gap_ms_(gap_ms) {}

  // One line from the modem at `now_ms` (a steady clock). True when this ring completes the
  // count: the call is to be taken.
  bool take_line(std::string_view line, int64_t now_ms);
  // True when rings were counted and the gap since the last one has passed (the caller gave
  // up); the count then starts afresh. The wait need only wake for this while rings count.
  bool expire(int64_t now_ms);
  // Milliseconds until the count expires, or -1 while nothing counts (no wake-up needed).
  int64_t ms_to_expiry(int64_t now_ms) const;

  int count() const { return count_; }
  const CallerId& caller() const { return caller_; }
  // Forgets the rings and the caller (after a call, or when they expired).
  void reset();

 private:
  int rings_;
  int gap_ms_;
  int count_ = 0;
  bool heard_ = false;  // caller-ID lines came
  int64_t last_ms_ = 0;
  CallerId caller_;
};

}  // namespace line
