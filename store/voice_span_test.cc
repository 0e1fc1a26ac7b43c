// Voice in a recording: speech counts, the line's tones, silence and the idle level do not.
#include "store/voice_span.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "codec/adpcm.h"
#include "codec/voice_header.h"

namespace store {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = codec::kSampleRate;

// A spoken prompt of the shipped installation, decoded.
std::vector<int16_t> spoken(const char* name) {
  const fs::path p = fs::path(__FILE__).parent_path().parent_path() / "install/voice" / name;
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GT(bytes.size(), codec::kVoiceHeaderSize) << p;
  auto c = codec::compression_for_byte(bytes[codec::kCompressionByteOffset]);
  return codec::decode(std::span<const uint8_t>(bytes).subspan(codec::kVoiceHeaderSize), c->bits);
}

// Tones of `hz` (one or two) at -10 dBFS each, `on` seconds on and `off` off, for `seconds`.
std::vector<int16_t> tone(std::vector<double> hz, double seconds, double on = 1, double off = 0) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    if (std::fmod(t, on + off) >= on) continue;
    double v = 0;
    for (double f : hz) v += 0.3 * 32767 * std::sin(2 * std::numbers::pi * f * t);
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

// Through the codec as the modem would record it.
std::vector<int16_t> recorded(const std::vector<int16_t>& s, int bits = 3) {
  return codec::decode(codec::encode(s, bits), bits);
}

std::vector<int16_t> join(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VoiceSpan, TheLinesSoundsAreNoVoice) {
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
  };
  const Case cases[] = {
      {"busy tone, 480+620 Hz in a 0.5 s cadence", tone({480, 620}, 4, 0.5, 0.5)},
      {"dial tone, 350+440 Hz", tone({350, 440}, 4)},
      {"European busy tone, 425 Hz", tone({425}, 4, 0.5, 0.5)},
      {"fax calling tone", tone({1100}, 4, 0.5, 3)},
      {"silence", std::vector<int16_t>(4 * kRate)},
  };
  for (const Case& c : cases) {
    for (int bits : {2, 3, 4}) {
      EXPECT_LT(voice_seconds(recorded(c.samples, bits)), 0.2) << c.what << ", " << bits << " bits";
    }
  }
  // Data of all zero bits decode to a constant level (no sound at all).
  EXPECT_EQ(voice_seconds(codec::decode(std::vector<uint8_t>(3 * 3600, 0), 3)), 0);
}

TEST(VoiceSpan, SpeechCountsAndTheToneAfterAHangUpDoesNot) {
  const std::vector<int16_t> hello = spoken("HELLO.VOI");
  const double length = static_cast<double>(hello.size()) / kRate;
  const double voice = voice_seconds(hello);
  EXPECT_GT(voice, 0.6 * length);
  EXPECT_LE(voice, length);
  // The caller spoke, hung up, and the line's busy tone ran on for 5 s.
  const auto busy = recorded(tone({480, 620}, 5, 0.5, 0.5));
  EXPECT_NEAR(voice_seconds(join(hello, busy)), voice, 0.1);
  // Hung up right after the beep: half a second of the caller's breath, then the tone.
  std::vector<int16_t> breath(hello.begin(), hello.begin() + kRate / 2);
  EXPECT_LT(voice_seconds(join(breath, busy)), 0.6);
}

}  // namespace
}  // namespace store
