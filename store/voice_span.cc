#include "store/voice_span.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "codec/adpcm.h"
#include "codec/voice_header.h"

namespace store {

namespace {

// A first-order high pass at about 150 Hz: the DC blocker, which also takes away the slow rise
// of the decoder's level at the start of all-zero data. A line carries nothing below 300 Hz.
constexpr double kHighPassPole = 0.9;

// The tones that a line or a machine makes: each family's frequencies in Hz.
constexpr double kTones[][2] = {
    {350, 440}, {440, 480}, {480, 620}, {400, 0},  {425, 0},
    {450, 0},   {1100, 0},  {1300, 0},  {2100, 0},
};

// Energy at `hz` in the frame, scaled so that a sine at that frequency gives its whole energy.
double goertzel(std::span<const double> x, double hz) {
  const double w = 2 * std::numbers::pi * hz / codec::kSampleRate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;  // |X(hz)|^2
  return 2 * power / static_cast<double>(x.size());
}

bool speech_like(std::span<const double> frame) {
  double energy = 0;
  for (double v : frame) energy += v * v;
  const double rms = std::sqrt(energy / static_cast<double>(frame.size()));
  if (rms <= 0 || 20 * std::log10(rms / 32768.0) < kVoiceFloorDbfs) return false;
  for (const auto& family : kTones) {
    double tone = 0;
    for (double hz : family) {
      if (hz > 0) tone += goertzel(frame, hz);
    }
    if (tone >= kToneShare * energy) return false;
  }
  return true;
}

}  // namespace

double voice_seconds(std::span<const int16_t> samples) {
  // A high pass first: all-zero data decode to a constant level, which is no sound.
  std::vector<double> y(samples.size());
  double x1 = 0, y1 = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double x = samples[i];
    y1 = x - x1 + kHighPassPole * y1;
    x1 = x;
    y[i] = y1;
  }
  const size_t frames = samples.size() / kFrameSamples;
  long first = -1, last = -1;
  int run = 0;
  for (size_t f = 0; f < frames; ++f) {
    std::span<const double> frame(y.data() + f * kFrameSamples, kFrameSamples);
    run = speech_like(frame) ? run + 1 : 0;
    if (run >= kRunFrames) {
      if (first < 0) first = static_cast<long>(f) - (kRunFrames - 1);
      last = static_cast<long>(f);
    }
  }
  if (first < 0) return 0;
  return static_cast<double>(last + 1 - first) * kFrameSamples / codec::kSampleRate;
}

std::optional<double> voice_seconds_of(host::Host& h, std::string_view dos_name) {
  std::unique_ptr<host::File> f;
  if (h.files().open(dos_name, host::OpenMode::kRead, &f) != host::kOk) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t buf[16384];
  for (;;) {
    size_t got = 0;
    if (f->read(buf, sizeof buf, &got) != host::kOk) return std::nullopt;
    if (got == 0) break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  f->close();
  if (bytes.size() < codec::kVoiceHeaderSize ||
      !codec::has_zyxel(std::span<const uint8_t>(bytes.data(), bytes.size()))) {
    return std::nullopt;
  }
  const auto c = codec::compression_for_byte(bytes[codec::kCompressionByteOffset]);
  if (!c || !codec::valid_bits(c->bits)) return std::nullopt;
  codec::Decoder decoder(c->bits);
  std::vector<int16_t> samples;
  decoder.decode(std::span<const uint8_t>(bytes).subspan(codec::kVoiceHeaderSize), samples);
  return voice_seconds(samples);
}

}  // namespace store
