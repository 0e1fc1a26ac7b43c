// What the modem hears in the caller's voice besides the voice: touch-tones sent in band
// (spandsp's DTMF detector) and silence, reported as the modem family reports them: a key as
// its character, silence after the AT+VSD time as 'q' (voice was heard before) or 's' (none
// was).
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct dtmf_rx_state_s;

namespace sip {

class ToneWatch {
 public:
  ToneWatch();
  ~ToneWatch();
  ToneWatch(const ToneWatch&) = delete;
  ToneWatch& operator=(const ToneWatch&) = delete;

  // A new stretch of listening (a voice receive): silence is counted afresh. `silence_ms` 0
  // reports no silence.
  void start(int silence_ms);
  // Samples at 8000 a second; appends the events they bring ("5", "q", ...) to `events`.
  void push(std::span<const int16_t> pcm, std::string& events);
  // A key the call reported out of band (RFC 4733) also counts as sound, not silence.
  void heard_key() { quiet_samples_ = 0; }

 private:
  static void on_digits(void* self, const char* digits, int len);

  dtmf_rx_state_s* dtmf_;
  std::string* sink_ = nullptr;
  int silence_samples_ = 0;
  int64_t quiet_samples_ = 0;
  bool heard_voice_ = false, reported_ = false;
};

}  // namespace sip
