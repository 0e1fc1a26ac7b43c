#include "line/ring_watch.h"

namespace line {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool RingWatch::take_line(std::string_view raw, int64_t now_ms) {
  expire(now_ms);
  const std::string_view line = trim(raw);
  if (line == "RING" || (line.substr(0, 5) == "RING " && line.size() > 5)) {
    ++count_;
    last_ms_ = now_ms;
    return count_ >= rings_;
  }
  // Caller ID comes between the first rings in some networks and before the first one in
  // others; either way it belongs to the call that rings now.
  if (caller_.take_line(line)) {
    heard_ = true;
    last_ms_ = now_ms;
  }
  return false;
}

bool RingWatch::expire(int64_t now_ms) {
  if ((count_ == 0 && !heard_) || now_ms - last_ms_ <= gap_ms_) return false;
  reset();
  return true;
}

int64_t RingWatch::ms_to_expiry(int64_t now_ms) const {
  if (count_ == 0 && !heard_) return -1;
  const int64_t left = last_ms_ + gap_ms_ + 1 - now_ms;
  return left > 0 ? left : 0;
}

void RingWatch::reset() {
  count_ = 0;
  heard_ = false;
  caller_ = CallerId{};
}

}  // namespace line
