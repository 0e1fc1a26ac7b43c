/*
 * Tests the voice conversions and the tone watch with synthetic sines in place of a call. Lengths
 * and levels are compared within tolerances, since the codings lose detail and the resampler's
 * filter shifts and holds samples. The watch's events are compared exactly.
 */
#include "sip/voice_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sip/tone_watch.h"

namespace sip {
namespace {

// With two frequencies the sum is halved, so the peak stays within amp and a key's tone pair does
// not overflow 16 bits. f2 of 0 gives a single sine.
std::vector<int16_t> tone(double f1, double f2, int rate, int samples, double amp = 8000) {
  std::vector<int16_t> s(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    double v =
        std::sin(2 * M_PI * f1 * i / rate) + (f2 > 0 ? std::sin(2 * M_PI * f2 * i / rate) : 0);
    s[static_cast<size_t>(i)] = static_cast<int16_t>(amp * v / (f2 > 0 ? 2 : 1));
  }
  return s;
}

// `from` skips the start of a signal, where a filter is still settling; it must be smaller than
// the size, or the division has no samples to count.
double rms(const std::vector<int16_t>& s, size_t from = 0) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(s.size() - from));
}

TEST(G711, BothCodingsComeBackClose) {
  const std::vector<int16_t> in = tone(1000, 0, 8000, 800);
  for (int pt : {kPcmu, kPcma}) {
    std::vector<uint8_t> coded;
    std::vector<int16_t> out;
    g711_encode(pt, in, coded);
    g711_decode(pt, coded, out);
    ASSERT_EQ(out.size(), in.size());
    double err = 0;
    for (size_t i = 0; i < in.size(); ++i) err = std::max(err, std::abs(double(in[i]) - out[i]));
    // The largest error of any sample, against an amplitude of 8000: G.711 has coarser steps for
    // louder samples, so an exact match cannot be expected.
    EXPECT_LT(err, 400) << pt;
  }
}

TEST(VoicePath, OneSecondOfVoiceDataIsOneSecondOnTheLineAtItsLevel) {
  // 9600 samples at 9600 a second are one second, which must come out as about 8000 on the line.
  const std::vector<int16_t> sine = tone(1000, 0, 9600, 9600);
  for (int bits : {2, 3, 4}) {
    const std::vector<uint8_t> data = codec::encode(sine, bits);
    TransmitPath tx;
    tx.start(bits);
    // Fed in pieces of 100 bytes, so that the decoder and the resampler must carry their state
    // from one push to the next.
    for (size_t i = 0; i < data.size(); i += 100)
      tx.push(std::span<const uint8_t>(data).subspan(i, std::min<size_t>(100, data.size() - i)));
    tx.finish();
    std::vector<int16_t> line;
    int16_t f[kFrameSamples];
    while (tx.frame(f)) line.insert(line.end(), f, f + kFrameSamples);
    // The last frame is filled up with zeros, so the length is a multiple of 160 and may be off by
    // one frame.
    EXPECT_NEAR(double(line.size()), 8000, kFrameSamples) << bits;
    EXPECT_NEAR(rms(line, 800), rms(sine), rms(sine) * 0.25) << bits;

    // Back the other way, as the modem would record it.
    ReceivePath rx;
    rx.start(bits);
    std::string bytes;
    for (size_t i = 0; i + kFrameSamples <= line.size(); i += kFrameSamples)
      rx.push(std::span<const int16_t>(line).subspan(i, kFrameSamples), bytes);
    // All of it but what the resampler's filter still holds (under 100 ms).
    EXPECT_LE(double(bytes.size()), 9600.0 * bits / 8) << bits;
    // At 2 bits a second of voice is 2400 bytes, so at least 2160 must arrive.
    EXPECT_GE(double(bytes.size()), 0.9 * 9600.0 * bits / 8) << bits;
  }
}

TEST(VoicePath, ACodingItCannotDecodeIsSilenceOfItsLength) {
  TransmitPath tx;
  tx.start(0);  // CELP: 1200 bytes a second
  tx.push(std::vector<uint8_t>(1200, 0x55));
  tx.finish();
  // 1200 bytes stand for 9600 samples of silence, resampled to about 8000.
  EXPECT_NEAR(double(tx.queued()), 8000, 200);
  int16_t f[kFrameSamples];
  tx.frame(f);
  EXPECT_EQ(f[10], 0);
}

// Feeds the samples as a call would, 20 ms at a time; a remainder shorter than a frame is left
// out.
std::string watch(ToneWatch& w, const std::vector<int16_t>& pcm) {
  std::string events;
  for (size_t i = 0; i + kFrameSamples <= pcm.size(); i += kFrameSamples)
    w.push(std::span<const int16_t>(pcm).subspan(i, kFrameSamples), events);
  return events;
}

TEST(ToneWatch, KeysInBandAndSilenceAfterItsTime) {
  ToneWatch w;
  w.start(1000);
  std::vector<int16_t> pcm = tone(770, 1336, 8000, 800);  // "5", 100 ms
  // A pause of 100 ms separates the two keys. It is far below the 1000 ms set above, so no silence
  // is reported between them.
  pcm.resize(pcm.size() + 800, 0);
  std::vector<int16_t> hash = tone(941, 1477, 8000, 800);  // "#"
  pcm.insert(pcm.end(), hash.begin(), hash.end());
  EXPECT_EQ(watch(w, pcm), "5#");
  // Voice was heard (the tones), then a second of quiet: 'q', once.
  EXPECT_EQ(watch(w, std::vector<int16_t>(8000 + 800, 0)), "q");
  // Two more seconds of quiet bring nothing, because the silence was already reported and no voice
  // has come since.
  EXPECT_EQ(watch(w, std::vector<int16_t>(16000, 0)), "");
  // A fresh listen with nothing heard: 's'.
  w.start(500);
  // Samples of 3 are faint noise, well below the voice threshold, and count as quiet. 500 ms are
  // 4000 samples, which the 4800 given here exceed.
  EXPECT_EQ(watch(w, std::vector<int16_t>(4800, 3)), "s");
  // No silence time: never.
  w.start(0);
  EXPECT_EQ(watch(w, std::vector<int16_t>(16000, 0)), "");
}

}  // namespace
}  // namespace sip
