#include "sip/rtp_input.h"

namespace sip {

char telephone_event_key(int event) {
  static constexpr char kKeys[] = "0123456789*#ABCD";
  return event >= 0 && event < 16 ? kKeys[event] : 0;
}

char TelephoneEvents::take(uint32_t timestamp, std::span<const uint8_t> payload) {
  if (payload.size() < 4) return 0;
  if (last_ts_ && *last_ts_ == timestamp) return 0;  // the same event again, or its end
  last_ts_ = timestamp;
  return telephone_event_key(payload[0]);
}

void JitterBuffer::put(uint16_t seq, std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > 1500) return;
  // The 16-bit sequence extended over its wraps, relative to the newest frame.
  int step = seen_ ? static_cast<int16_t>(seq - static_cast<uint16_t>(highest_)) : 0;
  if (step > 1000 || step < -1000) {
    clear();  // a new source, or garbage: start afresh
    step = 0;
  }
  if (!seen_) {
    seen_ = true;
    highest_ = (1u << 20) + seq;
  }
  const uint32_t ext = highest_ + step;
  if (step > 0) highest_ = ext;
  if (playing_ && ext < next_) return;  // too late: its time has passed
  if (frames_.count(ext)) return;
  frames_.emplace(ext, std::vector<uint8_t>(payload.begin(), payload.end()));
  if (frames_.size() > max_) {
    // Far behind (the caller's clock runs fast, or a burst): drop the oldest and play on there.
    while (frames_.size() > max_) frames_.erase(frames_.begin());
    if (playing_ && frames_.begin()->first > next_) next_ = frames_.begin()->first;
  }
}

std::optional<std::vector<uint8_t>> JitterBuffer::get() {
  if (!playing_) {
    if (frames_.size() < fill_) return std::nullopt;
    playing_ = true;
    next_ = frames_.begin()->first;
  }
  if (frames_.empty()) {
    playing_ = false;  // ran dry: fill again before playing on
    return std::nullopt;
  }
  auto it = frames_.find(next_);
  ++next_;
  if (it == frames_.end()) {
    frames_.erase(frames_.begin(), frames_.lower_bound(next_));
    return std::nullopt;
  }
  std::vector<uint8_t> f = std::move(it->second);
  frames_.erase(it);
  return f;
}

void JitterBuffer::clear() {
  frames_.clear();
  playing_ = false;
  seen_ = false;
  highest_ = 0;
  next_ = 0;
}

}  // namespace sip
