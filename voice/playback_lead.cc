#include "voice/playback_lead.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "codec/voice_header.h"

namespace voice {

namespace {
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
size_t bytes_for(int rate, int ms) {
  return static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000;
}
}  // namespace

int PlaybackLead::rate_for_vsm(int vsm) {
  if (std::optional<codec::Compression> c = codec::compression_for_vsm(vsm)) return c->rate;
  int fastest = 0;
  for (const codec::Compression& c : codec::kCompressions) fastest = std::max(fastest, c.rate);
  return fastest;
}

PlaybackLead::PlaybackLead(host::SerialPort& port, host::Clock& clock, int rate, int stall_ms)
    : port_(port),
      clock_(clock),
      rate_(rate > 0 ? rate : 1),
      probe_(std::max(kMinBound, bytes_for(rate_, kProbeMs))),
      lead_(std::max(probe_, bytes_for(rate_, kLeadMs))),
      low_(bytes_for(rate_, kLowMs)),
      stall_ms_(stall_ms) {}

int PlaybackLead::ms_for(size_t bytes) const {
  return static_cast<int>((bytes * 1000 + static_cast<size_t>(rate_) - 1) / rate_);
}

int64_t PlaybackLead::elapsed_ms() {
  const host::TimeOfDay t = clock_.now();
  const int64_t ms = (static_cast<int64_t>(t.day_second()) * 100 + t.hundredths) * 10;
  const int64_t last = std::exchange(clock_ms_, ms);
  if (last < 0) return 0;
  int64_t d = ms - last;
  if (d < 0) d += kDayMs;         // past midnight
  return d > kDayMs / 2 ? 0 : d;  // ... or the clock went back
}

size_t PlaybackLead::room() {
  held_ = false;
  // Once it has refused, a device that cannot tell is offered more than it takes in a rest, so
  // that each look after a rest is one write: three bounds, twice as much after each offer it
  // took whole (a line faster than the voice), up to the size of a serial port's queue.
  if (!tells_) return refused_ ? offer_ : probe_;
  const size_t q = port_.unsent();
  const int64_t dt = elapsed_ms();
  const size_t played = static_cast<size_t>(dt * rate_ / 1000);
  const size_t drained = after_ > q ? after_ - q : 0;
  if (q < after_) stalled_ms_ = 0;  // it went down since we left it
  ahead_ = std::min(std::max(q, ahead_ > played ? ahead_ - played : 0), q + kModemBuffer);
  queued_ = q;
  if (!paced_) {
    // Still there, and gone down no faster than the voice plays (a quarter's slack for the
    // clock's hundredths): the device plays at the voice rate, or holds us off.
    if (q > 0 && dt >= kMinPacedLookMs && drained * 4 <= played * 5) {
      paced_ = ++paced_looks_ >= 2;
    } else {
      paced_looks_ = 0;
    }
  }
  if (paced_) return ahead_ >= lead_ ? 0 : lead_ - ahead_;
  if (q == 0 && after_ > 0) {
    share_ = std::max(kMinShare, share_ * 7 / 10);  // it ran dry before we looked
  } else if (q > 0) {
    share_ = std::min(kShare, share_ + 10);
  }
  return q >= probe_ ? 0 : probe_ - q;
}

int PlaybackLead::ms_for_room() {
  after_ = queued_;
  const int ms = paced_ ? sleep_until(ahead_, low_) : sleep_until(queued_, probe_ / 2);
  held_ = ms == 0;
  return ms;
}

int PlaybackLead::ms_after_write(size_t taken, size_t left, size_t voice) {
  if (!probed_ && taken >= kMinBound) {
    // Bytes just handed over cannot all have left a serial line yet: a device that says
    // nothing is queued cannot tell.
    probed_ = true;
    tells_ = port_.unsent() > 0;
  }
  after_ = queued_ + taken;
  ahead_ += voice;
  if (taken > 0) refused_ms_ = 0;
  if (left > 0) {
    // The device is full, or the modem holds it. One that cannot tell is full, its queue of
    // kilobytes ahead of the modem: the time a bound and a half takes to drain before the next
    // offer (longer rests can span a whole round of the modem's XOFF and XON, which on the
    // simulator refuses every write, and leave the modem short at the XON). One that tells was
    // held with room in its queue, which it may take again any moment once the modem lets go:
    // half a bound's time, lest the modem, whose buffer is low by then, run dry.
    if (!refused_) offer_ = 3 * probe_;
    refused_ = true;
    // A device that cannot tell refuses whole rests in a row while the modem holds it, some
    // of the time: it is given four times as long before its writes wait in it.
    held_ = taken == 0 && refused_ms_ >= (tells_ ? stall_ms_ : 4 * stall_ms_);
    if (held_) return 0;
    int ms = ms_for(probe_ / 2);
    share_ = kShare;  // held by the modem: its buffer is full, the full sleeps will do
    if (!tells_) {
      // Full, it took what drained during the rests: a line that drains faster than the voice
      // plays (a modem that plays faster, or none) gets shorter rests. Reckoned over all the
      // rests, since the modem's own buffer takes bursts at the line's speed.
      if (rest_ms_ > 0) {
        drained_ += taken;
        rested_ms_ += rest_ms_;
      }
      size_t speed = static_cast<size_t>(rate_);
      if (rested_ms_ > 0) speed = std::max(speed, drained_ * 1000 / rested_ms_);
      ms = std::max(1, static_cast<int>(probe_ * 3 / 2 * 1000 / speed));
      rest_ms_ = ms;
    }
    if (taken == 0) refused_ms_ += ms;
    return ms;
  }
  // A device that cannot tell its queue takes as fast as it can.
  if (!tells_) {
    if (refused_) offer_ = std::min(offer_ * 2, kMaxOffer);
    rest_ms_ = 0;
    return 0;
  }
  // Paced: until only the low mark is left ahead. Before: a share of the queue's drain time.
  if (paced_) return std::max(1, ms_for(ahead_ > low_ ? ahead_ - low_ : 0));
  return std::max(1, ms_for(after_) * share_ / 100);
}

int PlaybackLead::ms_before_end() {
  held_ = false;
  if (!tells_) return 0;
  const size_t q = port_.unsent();
  if (q < after_) stalled_ms_ = 0;
  after_ = q;
  if (q == 0) return 0;
  return sleep_until(q, 0);
}

int PlaybackLead::sleep_until(size_t queued, size_t target) {
  if (stalled_ms_ >= stall_ms_) return 0;  // held: leave the waiting to the device
  const int ms = std::max(1, ms_for(queued > target ? queued - target : 1));
  stalled_ms_ += ms;
  return ms;
}

}  // namespace voice
