// What the modem says while the line waits: the rings of a call and the caller-ID lines that
// come between them.
//
// The modem's lines are fed in one by one (without their CR/LF). "RING" counts a ring; the
// caller-ID lines come in two forms, both recognised:
//
//   DATE = 1218          CALLER NUMBER: 5551234
//   TIME = 1840          CALLER NAME: JOHN SMITH
//   NMBR = 5551234       REASON FOR NO CALLER NUMBER: P
//   NAME = JOHN SMITH
//
// A number "P" is withheld by the caller, "O" (out of area) not available; a call that brought
// no number at all has none ("absent"). A ring that comes more than the ring gap after the last
// one (or after the caller-ID lines) starts a new call: the caller before gave up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace line {

struct CallerId {
  enum class Status { kAbsent, kPresent, kWithheld };
  Status status = Status::kAbsent;
  std::optional<std::string> number;  // as the modem gave it, when present
  std::optional<std::string> name;
  std::string date, time;  // the modem's DATE/TIME fields, when given

  // "present", "withheld" or "absent".
  std::string_view status_text() const;
  // Takes one line of the modem; true when it was a caller-ID line.
  bool take_line(std::string_view line);
};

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
