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
    if (count_ == 0 && !heard_) first_ms_ = now_ms;
    ++count_;
    last_ms_ = last_ring_ms_ = now_ms;
    cid_since_ring_ = false;
    return !held_ && count_ >= rings_;
  }
  CallerId next;
  if (!next.take_line(line)) return false;
  // The first caller-ID line after rings that already have their caller (or more rings than
  // come before caller ID): the next caller. The ring just before it is the new call's own when
  // caller ID comes after the first ring.
  if (!cid_since_ring_ && count_ > 0 && (heard_ || count_ >= 2)) {
    const bool ring_is_next = !cid_first_;
    const int64_t ring_ms = last_ring_ms_;
    end_unanswered(ring_is_next ? count_ - 1 : count_);
    if (ring_is_next) {
      count_ = 1;
      first_ms_ = last_ring_ms_ = ring_ms;
    } else {
      first_ms_ = now_ms;
    }
  }
  if (count_ == 0 && !heard_) {
    cid_first_ = true;
    first_ms_ = now_ms;
  }
  caller_.take_line(line);
  heard_ = true;
  cid_since_ring_ = true;
  last_ms_ = now_ms;
  return false;
}

void RingWatch::end_unanswered(int rings) {
  if (rings > 0) unanswered_ = Unanswered{rings, caller_, first_ms_, held_};
  const bool cid_first = cid_first_;
  reset();
  cid_first_ = cid_first;  // the network's order stays
}

bool RingWatch::expire(int64_t now_ms) {
  if ((count_ == 0 && !heard_) || now_ms - last_ms_ <= gap_ms_) return false;
  end_unanswered(count_);
  cid_first_ = false;
  return true;
}

int64_t RingWatch::ms_to_expiry(int64_t now_ms) const {
  if (count_ == 0 && !heard_) return -1;
  const int64_t left = last_ms_ + gap_ms_ + 1 - now_ms;
  return left > 0 ? left : 0;
}

std::optional<RingWatch::Unanswered> RingWatch::take_unanswered() {
  std::optional<Unanswered> u;
  u.swap(unanswered_);
  return u;
}

void RingWatch::reset() {
  count_ = 0;
  heard_ = false;
  cid_since_ring_ = false;
  cid_first_ = false;
  held_ = false;
  caller_ = CallerId{};
}

}  // namespace line
