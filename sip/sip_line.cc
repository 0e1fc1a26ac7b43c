/*
 * Takes one call at a time through ringing, answered and gone back to idle, and carries voice both
 * ways while it is answered. Timers given to the modem are not cancelled; each holds the gen_ it
 * was set under and does nothing once that has changed. Played data passes through tx_ to the call
 * in frames, and the caller's voice goes through the tone watch and, during a receive, through rx_
 * to the modem.
 */
#include "sip/sip_line.h"

#include <algorithm>

#include "sim/modem_model.h"

namespace sip {

void SipLine::offered(const CallerIdentity& caller) {
  if (!modem_) return;
  caller_ = caller;
  phase_ = Phase::kRinging;
  rings_ = 0;
  call_.line_free(false);
  ring(++gen_);
}

// Rings now and sets the timer for the next ring. With an interval of 2 s the rings come at 0, 2
// and 4 s, and the caller ID once, at 1 s.
void SipLine::ring(uint64_t gen) {
  if (gen != gen_ || phase_ != Phase::kRinging) return;
  ++rings_;
  modem_->ring();
  const sim::Micros every = static_cast<sim::Micros>(ring_every_) * sim::kSecond;
  if (rings_ == 1) {
    modem_->at(modem_->now() + every / 2, [this, gen] {
      if (gen != gen_ || phase_ != Phase::kRinging) return;
      sim::CallerId id;
      id.number = caller_.number;
      id.name = caller_.number == "P" ? "" : caller_.name;
      modem_->caller_id(id);
    });
  }
  modem_->at(modem_->now() + every, [this, gen] { ring(gen); });
}

void SipLine::missed(const std::string& why) {
  if (phase_ != Phase::kRinging) return;
  ++gen_;
  phase_ = Phase::kIdle;
  call_.line_free(!off_hook());
  note("missed call after " + std::to_string(rings_) + " rings (" + why + ")");
}

void SipLine::ended(const std::string& why) {
  if (phase_ != Phase::kAnswered) return;
  ++gen_;
  // The modem is still off-hook, so the line stays taken until hook(false). That returns to kIdle
  // without a hang_up(), as no call is left to end.
  phase_ = Phase::kGone;
  call_.drop_voice();
  modem_->far_end_hangs_up("the caller hung up: " + why);
}

void SipLine::hook(bool off_hook) {
  if (off_hook && phase_ == Phase::kRinging) {
    ++gen_;
    phase_ = Phase::kAnswered;
    call_.answer();
    note("call answered after " + std::to_string(rings_) + " rings");
  } else if (!off_hook && (phase_ == Phase::kAnswered || phase_ == Phase::kRinging)) {
    ++gen_;
    phase_ = Phase::kIdle;
    call_.hang_up();
  } else if (!off_hook && phase_ == Phase::kGone) {
    phase_ = Phase::kIdle;
  }
  // Worked out after the phase change above, so going on-hook frees the line at once, while
  // off-hook without a call keeps it taken.
  call_.line_free(!off_hook && phase_ == Phase::kIdle);
}

void SipLine::key(char k) {
  if (phase_ != Phase::kAnswered) return;
  tones_.heard_key();
  note("the caller keys \"" + std::string(1, k) + "\" (RFC 4733)");
  modem_->tone(k);
}

void SipLine::heard(std::span<const int16_t> pcm) {
  if (phase_ != Phase::kAnswered || !modem_) return;
  events_.clear();
  tones_.push(pcm, events_);
  for (char e : events_) {
    // 'q' and 's' are not keys: they reach the modem but are not noted as such.
    if (e != 'q' && e != 's') note("the caller keys \"" + std::string(1, e) + "\" (in band)");
    modem_->tone(e);
  }
  if (receiving_) {
    data_.clear();
    rx_.push(pcm, data_);
    modem_->voice(data_);
  }
}

void SipLine::playback_begins(const sim::Session& p) {
  tx_.start(sim::vsm_bits(p.vsm));
  told_ = 0;
  play_rate_ = modem_->play_rate();
  playing_ = true;
}

void SipLine::send_played(bool last) {
  // Without an answered call the voice is discarded, so it cannot pile up in tx_ and reach a later
  // one.
  if (phase_ != Phase::kAnswered) {
    tx_.clear();
    return;
  }
  // Hand over whole frames as they come; the rest waits for more (or the end).
  frame_.clear();
  int16_t f[kFrameSamples];
  // With 400 samples queued, two frames go and 80 samples wait; with `last` a third frame takes
  // them, 480 samples in all.
  while (tx_.queued() >= static_cast<size_t>(kFrameSamples) || (last && tx_.queued() > 0)) {
    tx_.frame(f);
    frame_.insert(frame_.end(), f, f + kFrameSamples);
  }
  // An empty frame_ is still sent with `last`, because the call learns of the end only this way.
  if (!frame_.empty() || last) call_.send_voice(frame_, last);
}

void SipLine::played(const sim::Session& p, int64_t played) {
  // `played` counts from the start of the session, so only the bytes from told_ up to n are new. A
  // repeated or smaller count does nothing.
  const int64_t n = std::min<int64_t>(played, static_cast<int64_t>(p.data.size()));
  if (n <= told_) return;
  tx_.push(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data.data()) + told_,
                                    static_cast<size_t>(n - told_)));
  told_ = n;
  send_played(false);
}

void SipLine::playback_ends(const sim::Session& p) {
  if (!playing_) return;
  playing_ = false;
  if (!p.ended_by.empty() && p.ended_by != "DLE ETX") {
    tx_.clear();
    call_.drop_voice();  // cut off: what is queued is not heard
    return;
  }
  // Pushes the bytes not yet reported as played before the path is finished.
  played(p, static_cast<int64_t>(p.data.size()));
  tx_.finish();
  send_played(true);
}

int64_t SipLine::next_played_wanted() const {
  if (!playing_ || play_rate_ <= 0) return kNever;
  // At 3600 bytes a second this is 72 bytes past told_; the minimum of 1 keeps the wanted position
  // ahead at very low rates.
  return told_ + std::max(1, play_rate_ / 50);  // every 20 ms of voice
}

void SipLine::reception_begins(const sim::Session& r) {
  rx_.start(sim::vsm_bits(r.vsm));
  // Microseconds to milliseconds: 1 s becomes 1000.
  tones_.start(static_cast<int>(modem_->silence_time() / 1000));
  receiving_ = true;
}

void SipLine::reception_ends(const sim::Session&) {
  receiving_ = false;
  tones_.start(0);
}

}  // namespace sip
