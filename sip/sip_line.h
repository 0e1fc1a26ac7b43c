// The SIP call as the telephone line behind the modem model of sim/: the model speaks the
// modem's dialect to the host, this line turns what happens to the call into what a modem
// hears on a line, and the modem's hook and voice into what the call does.
//
//   INVITE            -> RING every ring interval, the caller-ID lines after the first
//   CANCEL            -> the rings stop (a missed call)
//   off-hook          -> 200 OK; on-hook -> BYE (or a refusal while it rings)
//   playback          -> the played voice data decoded, resampled and sent at 8000 a second
//   caller's voice    -> resampled, encoded at the AT+VSM code, into the voice receive
//   keys (RFC 4733 and in band), silence after the AT+VSD time -> the modem's DLE events
//   the caller's BYE  -> the busy tone (or NO CARRIER, as the modem says it)
//
// The line lives on the model's thread; the SIP side reaches it through the event methods
// below (called on that thread) and is driven through CallControl.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/line.h"
#include "sip/caller_identity.h"
#include "sip/tone_watch.h"
#include "sip/voice_path.h"

namespace sip {

// The SIP call as the line drives it.
class CallControl {
 public:
  virtual void answer() = 0;
  virtual void hang_up() = 0;
  // Voice at 8000 samples a second, to go out at the call's clock; `last` when the playback
  // has ended, so that a short rest is sent without waiting for more.
  virtual void send_voice(std::span<const int16_t> pcm, bool last) = 0;
  // The playback was cut off: what is queued is not sent.
  virtual void drop_voice() = 0;
  // Whether a new call could ring now (on-hook, no call): else the SIP side says 486.
  virtual void line_free(bool free) = 0;

 protected:
  ~CallControl() = default;
};

class SipLine : public sim::Line {
 public:
  SipLine(CallControl& call, int ring_interval_s) : call_(call), ring_every_(ring_interval_s) {}

  // The SIP side's events.
  void offered(const CallerIdentity& caller);
  void missed(const std::string& why);
  void ended(const std::string& why);
  void key(char k);
  void heard(std::span<const int16_t> pcm);
  void note(const std::string& text) {
    if (modem_) modem_->note(text);
  }

  // sim::Line
  void start(sim::ModemSide& modem) override { modem_ = &modem; }
  void hook(bool off_hook) override;
  void playback_begins(const sim::Session& p) override;
  void playback_data(const sim::Session&) override {}
  void played(const sim::Session& p, int64_t played) override;
  void playback_ends(const sim::Session& p) override;
  int64_t next_played_wanted() const override;
  void reception_begins(const sim::Session& r) override;
  void reception_ends(const sim::Session& r) override;

  enum class Phase { kIdle, kRinging, kAnswered, kGone };
  Phase phase() const { return phase_; }
  bool off_hook() const { return modem_ && modem_->off_hook(); }

 private:
  void ring(uint64_t gen);
  void send_played(bool last);

  CallControl& call_;
  sim::ModemSide* modem_ = nullptr;
  int ring_every_;
  Phase phase_ = Phase::kIdle;
  uint64_t gen_ = 0;  // bumped when the call changes phase, so stale rings do nothing
  int rings_ = 0;
  CallerIdentity caller_;

  TransmitPath tx_;
  int64_t told_ = 0;  // played bytes handed to the transmit path
  int play_rate_ = 0;
  bool playing_ = false;
  ReceivePath rx_;
  bool receiving_ = false;
  ToneWatch tones_;
  std::string events_, data_;
  std::vector<int16_t> frame_;  // whole frames on their way to the call
};

}  // namespace sip
