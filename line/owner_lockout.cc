#include "line/owner_lockout.h"

namespace line {

bool OwnerLockout::record(int refusals, int64_t now_ms) {
  for (int i = 0; i < refusals; ++i) times_.push_back(now_ms);
  while (!times_.empty() && times_.front() <= now_ms - window_ms_) times_.pop_front();
  if (locked(now_ms) || pause_ms_ <= 0 || static_cast<int>(times_.size()) < failures_) {
    return false;
  }
  until_ms_ = now_ms + pause_ms_;
  paused_ = true;
  times_.clear();  // the pause answers these; the count starts afresh after it
  return true;
}

bool OwnerLockout::ended(int64_t now_ms) {
  if (!paused_ || locked(now_ms)) return false;
  paused_ = false;
  return true;
}

}  // namespace line
