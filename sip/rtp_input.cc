#include "sip/rtp_input.h"

namespace sip {

char telephone_event_key(int event) {
  static constexpr char kKeys[] = "0123456789*#ABCD";
  return event >= 0 && event < 16 ? kKeys[event] : 0;
}

char TelephoneEvents::take(uint32_t timestamp, bool marker, std::span<const uint8_t> payload) {
  if (payload.size() < 4) return 0;
  const uint8_t code = payload[0];
  const bool end = (payload[1] & 0x80) != 0;
  if (last_) {
    // How far the packet's start lies after the newest event's, over the timestamp's wrap.
    const int32_t after = static_cast<int32_t>(timestamp - last_->timestamp);
    if (after == 0) {
      last_->ended = last_->ended || end;  // a repeat, or the end
      return 0;
    }
    // Up to 10 s back is a late packet; further is a new source whose clock starts elsewhere.
    if (after < 0 && after > -10 * 8000) return 0;
    if (after > 0 && !marker && code == last_->code && !last_->ended) {
      last_ = Event{timestamp, code, end};  // the next segment of a long event
      return 0;
    }
  }
  last_ = Event{timestamp, code, end};
  return telephone_event_key(code);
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
