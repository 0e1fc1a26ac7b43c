// The owner's pause after repeated failed password entries on one line, across calls.
//
// mervo tells of every password entry that opened no mailbox (line/mervo_events.h: refused,
// cut off, or begun and never ended because mervo was killed). The line counts these across
// calls; after `failures` of them within
// `window`, the owner's access pauses for `pause`: the following calls run mervo with
// MERVO_OWNER_LOCKED=1, in which no password opens a mailbox (messages can still be left).
// An attacker who tries passwords one call after another then gets a few tries an hour.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

namespace line {

class OwnerLockout {
 public:
  OwnerLockout(int failures, int64_t window_ms, int64_t pause_ms)
      : failures_(failures), window_ms_(window_ms), pause_ms_(pause_ms) {}

  // Notes `refusals` at `now_ms` (wall clock, milliseconds). True when this starts a pause.
  bool record(int refusals, int64_t now_ms);
  // True while the pause lasts. The first call after its end returns true from ended() once.
  bool locked(int64_t now_ms) const { return until_ms_ > now_ms; }
  bool ended(int64_t now_ms);
  int64_t until_ms() const { return until_ms_; }

  // What the pause depends on, to keep it across a restart of the line (line/line_state.h).
  struct Saved {
    std::deque<int64_t> times;
    int64_t until_ms = 0;
    bool paused = false;
  };
  Saved saved() const { return {times_, until_ms_, paused_}; }
  void restore(const Saved& s) {
    times_ = s.times;
    until_ms_ = s.until_ms;
    paused_ = s.paused;
  }

 private:
  int failures_;
  int64_t window_ms_, pause_ms_;
  std::deque<int64_t> times_;  // the refusals within the window
  int64_t until_ms_ = 0;
  bool paused_ = false;  // a pause began and its end has not been reported
};

}  // namespace line
