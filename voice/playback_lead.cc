#include "voice/playback_lead.h"

#include <algorithm>
#include <optional>

#include "codec/voice_header.h"

namespace voice {

int PlaybackLead::rate_for_vsm(int vsm) {
  if (std::optional<codec::Compression> c = codec::compression_for_vsm(vsm)) return c->rate;
  int fastest = 0;
  for (const codec::Compression& c : codec::kCompressions) fastest = std::max(fastest, c.rate);
  return fastest;
}

PlaybackLead::PlaybackLead(host::SerialPort& port, int rate, int stall_ms)
    : port_(port),
      rate_(rate > 0 ? rate : 1),
      bound_(std::max(kMinBound, static_cast<size_t>(rate_) * kLeadMs / 1000)),
      stall_ms_(stall_ms) {}

int PlaybackLead::ms_before(size_t n) {
  size_t queued = port_.unsent();
  if (queued + n <= bound_) {
    last_ = queued;
    stalled_ms_ = 0;
    return 0;
  }
  return sleep_until(queued, bound_ / 2);
}

int PlaybackLead::ms_before_end() {
  size_t queued = port_.unsent();
  if (queued == 0) return 0;
  return sleep_until(queued, 0);
}

int PlaybackLead::sleep_until(size_t queued, size_t target) {
  if (queued < last_) stalled_ms_ = 0;
  last_ = queued;
  if (stalled_ms_ >= stall_ms_) return 0;  // held: leave the waiting to the device
  size_t bytes = queued > target ? queued - target : 1;
  int ms = static_cast<int>((bytes * 1000 + static_cast<size_t>(rate_) - 1) / rate_);
  ms = std::max(ms, 1);
  stalled_ms_ += ms;
  return ms;
}

}  // namespace voice
