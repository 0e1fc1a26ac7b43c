/*
 * Turns received samples into event characters for the host. push first runs the whole block
 * through the DTMF detector, whose callback appends keys through sink_, and then measures the
 * block in 20 ms stretches for silence. Keys thus come before a silence mark from the same block.
 */
#include "sip/tone_watch.h"

#include <spandsp.h>

#include <cmath>
#include <cstddef>

#include "sip/voice_path.h"

namespace sip {

namespace {
// A 20 ms stretch counts as voice above about -45 dBFS (a quiet line's noise stays below).
constexpr double kVoiceRms = 180.0;
}  // namespace

ToneWatch::ToneWatch() : dtmf_(dtmf_rx_init(nullptr, &ToneWatch::on_digits, this)) {}

ToneWatch::~ToneWatch() {
  if (dtmf_) dtmf_rx_free(dtmf_);
}

void ToneWatch::on_digits(void* self, const char* digits, int len) {
  auto* w = static_cast<ToneWatch*>(self);
  w->quiet_samples_ = 0;
  if (w->sink_) w->sink_->append(digits, static_cast<size_t>(len));
}

// The time becomes a sample count: 1000 ms gives 8000 samples, or 50 full stretches.
void ToneWatch::start(int silence_ms) {
  silence_samples_ = silence_ms * kLineRate / 1000;
  quiet_samples_ = 0;
  heard_voice_ = reported_ = false;
}

void ToneWatch::push(std::span<const int16_t> pcm, std::string& events) {
  // The callback has no other way to reach the caller's string; the pointer is valid only during
  // this call.
  sink_ = &events;
  if (dtmf_) dtmf_rx(dtmf_, pcm.data(), static_cast<int>(pcm.size()));
  sink_ = nullptr;
  for (size_t i = 0; i < pcm.size(); i += kFrameSamples) {
    const size_t n = std::min<size_t>(kFrameSamples, pcm.size() - i);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += static_cast<double>(pcm[i + k]) * pcm[i + k];
    // Voice re-arms the report, so each later silence is reported once more.
    if (n > 0 && std::sqrt(sum / n) > kVoiceRms) {
      quiet_samples_ = 0;
      heard_voice_ = true;
      reported_ = false;
    } else {
      quiet_samples_ += static_cast<int64_t>(n);
    }
    if (silence_samples_ > 0 && !reported_ && quiet_samples_ >= silence_samples_) {
      events += heard_voice_ ? 'q' : 's';
      reported_ = true;
    }
  }
}

}  // namespace sip
