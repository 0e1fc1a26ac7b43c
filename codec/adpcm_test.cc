#include "codec/adpcm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "codec/sound_file.h"
#include "codec/voice_header.h"

namespace codec {
namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return {std::istreambuf_iterator<char>(f), {}};
}

// The voice reference data in the repository, made by the outside converter from signals of
// our own (tests/data/voice/remake): each signal, its encodings (with the two samples of -1
// that the converter adds at the end) and the converter's decodings of every codeword.
const std::filesystem::path kVoiceData =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "voice";

std::vector<int16_t> readraw(const std::string& path) {
  std::vector<uint8_t> raw = read_bytes(path);
  std::vector<int16_t> samples(raw.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
  }
  return samples;
}

class AdpcmReferenceFiles : public testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(AdpcmReferenceFiles, EncodingAndDecodingAreBitExact) {
  const auto& [signal, bits] = GetParam();
  const std::string base = (kVoiceData / signal).string();
  std::vector<int16_t> samples = read_sound(base + ".wav");
  ASSERT_GT(samples.size(), 4000u) << base;
  samples.insert(samples.end(), {-1, -1});
  const std::string name = base + "-adpcm" + std::to_string(bits);
  std::vector<uint8_t> file = read_bytes(name + ".voi");
  ASSERT_GT(file.size(), kVoiceHeaderSize);

  VoiceFileHeader header = make_voice_header(bits);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
  std::vector<uint8_t> data(file.begin() + kVoiceHeaderSize, file.end());

  EXPECT_EQ(encode(samples, bits), data);
  std::vector<int16_t> decoded = decode(data, bits);
  EXPECT_EQ(decoded.size(), codeword_count(data.size(), bits));
  EXPECT_EQ(decoded, readraw(name + ".raw"));
}

INSTANTIATE_TEST_SUITE_P(Signals, AdpcmReferenceFiles,
                         testing::Combine(testing::Values("sine", "chirp", "noise", "square"),
                                          testing::Values(2, 3, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "bit";
                         });

TEST(AdpcmPacking, CodewordsRunMostSignificantBitFirstAcrossBytes) {
  // 3-bit codewords 1..7, 0 are 001 010 011 100 101 110 111 000.
  const std::vector<uint8_t> packed = {0x29, 0xcb, 0xb8};
  Decoder reference(3);
  std::vector<int16_t> expected;
  for (unsigned w : {1, 2, 3, 4, 5, 6, 7, 0}) expected.push_back(reference.decode_word(w));
  EXPECT_EQ(decode(packed, 3), expected);
}

TEST(AdpcmPacking, ReaderDecodesEveryWholeCodeword) {
  struct Case {
    int bits;
    size_t bytes;
    size_t codewords;
  };
  for (Case c : {Case{2, 1, 4}, Case{3, 1, 2}, Case{3, 2, 5}, Case{3, 3, 8}, Case{3, 4, 10},
                 Case{4, 1, 2}, Case{4, 3, 6}, Case{2, 0, 0}}) {
    std::vector<uint8_t> data(c.bytes, 0x5a);
    EXPECT_EQ(decode(data, c.bits).size(), c.codewords) << c.bits << " bits, " << c.bytes;
    EXPECT_EQ(codeword_count(c.bytes, c.bits), c.codewords);
  }
}

TEST(AdpcmPacking, WriterPadsTheLastByteWithZeroBits) {
  // Three loud samples in 3 bits: 9 bits, two bytes, the last seven bits zero.
  std::vector<uint8_t> out = encode(std::vector<int16_t>{30000, 30000, 30000}, 3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1] & 0x7f, 0);
  EXPECT_EQ(out[0] >> 5, 3);  // positive, largest magnitude
  EXPECT_EQ(encode(std::vector<int16_t>{}, 4).size(), 0u);
  EXPECT_EQ(encode(std::vector<int16_t>(5, 0), 2).size(), 2u);
}

TEST(AdpcmFourBit, CodewordZeroResetsTheStep) {
  // 0000 sets the step to 4 before the update: each adds exactly 2 to P (output 4 * P), and the
  // step ends at 5 again. Without the reset the first would add 3 and the step would drift.
  EXPECT_EQ(decode(std::vector<uint8_t>{0x00}, 4), (std::vector<int16_t>{8, 16}));
}

TEST(AdpcmFourBit, EncoderNeverWritesTheResetCode) {
  std::vector<int16_t> quiet_then_loud(4000, 0);
  for (int i = 0; i < 4000; ++i) quiet_then_loud.push_back(static_cast<int16_t>(i % 2 ? 3 : -3));
  for (uint8_t byte : encode(quiet_then_loud, 4)) {
    EXPECT_NE(byte >> 4, 0);
    EXPECT_NE(byte & 0x0f, 0);
  }
  // Silence is written as "minus zero" codewords.
  EXPECT_EQ(encode(std::vector<int16_t>(2, 0), 4), (std::vector<uint8_t>{0x88}));
}

// Every coding path gives the result of one pass; the tests below run on each of them.
class OnEveryPath : public testing::TestWithParam<CodingPath> {
 protected:
  void SetUp() override {
    if (GetParam() == CodingPath::kLanes && !lanes_available()) {
      GTEST_SKIP() << "this processor has no AVX2";
    }
    set_coding_path(GetParam());
    ASSERT_EQ(coding_path(), GetParam());
  }
  void TearDown() override { set_coding_path(CodingPath::kAuto); }
};

INSTANTIATE_TEST_SUITE_P(Paths, OnEveryPath,
                         testing::Values(CodingPath::kOnePass, CodingPath::kLanes),
                         [](const auto& info) {
                           return info.param == CodingPath::kLanes ? "Lanes" : "OnePass";
                         });

TEST_P(OnEveryPath, RunawayValuesSaturateInsteadOfWrappingRound) {
  // Every codeword the largest positive step: P and S grow without limit. The output must
  // stay at full scale, not wrap round to a full-scale click of the other sign.
  for (int bits : {2, 3, 4}) {
    const uint8_t pattern = bits == 2 ? 0x55 : bits == 4 ? 0x77 : 0xff;
    // Long enough for the lanes (a quarter of a million codewords and more).
    std::vector<uint8_t> data(bits == 3 ? 0 : 80000 * bits, pattern);
    if (bits == 3) {
      for (int i = 0; i < 80000; ++i) data.insert(data.end(), {0x6d, 0xb6, 0xdb});  // 011 ...
    }
    std::vector<int16_t> out = decode(data, bits);
    ASSERT_EQ(out.size(), codeword_count(data.size(), bits));
    for (size_t i = 200; i < out.size(); ++i) {
      ASSERT_EQ(out[i], 32767) << bits << " bits, sample " << i;
    }
  }
}

TEST_P(OnEveryPath, PiecesGiveTheSameResultAsTheWhole) {
  std::vector<int16_t> signal;
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245 + 12345;
    signal.push_back(static_cast<int16_t>(static_cast<int>(seed >> 16) % 20000 - 10000));
  }
  for (int bits : {2, 3, 4}) {
    std::vector<uint8_t> whole = encode(signal, bits);
    std::vector<int16_t> whole_decoded = decode(whole, bits);
    for (size_t piece : {1u, 2u, 5u, 7u, 1000u}) {
      Encoder e(bits);
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < signal.size(); i += piece) {
        e.encode(std::span(signal).subspan(i, std::min(piece, signal.size() - i)), bytes);
      }
      e.finish(bytes);
      EXPECT_EQ(bytes, whole) << bits << " bits in pieces of " << piece;

      Decoder d(bits);
      std::vector<int16_t> samples;
      for (size_t i = 0; i < whole.size(); i += piece) {
        d.decode(std::span(whole).subspan(i, std::min(piece, whole.size() - i)), samples);
      }
      EXPECT_EQ(samples, whole_decoded) << bits << " bits in pieces of " << piece;
    }
  }
}

// One codeword at a time, packed by hand: the plain single pass to compare with.
std::vector<uint8_t> encode_by_word(const std::vector<int16_t>& samples, int bits) {
  Encoder e(bits);
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int n = 0;
  for (int16_t x : samples) {
    acc = (acc << bits) | e.encode_word(x);
    n += bits;
    if (n >= 8) {
      n -= 8;
      out.push_back(static_cast<uint8_t>(acc >> n));
    }
  }
  if (n > 0) out.push_back(static_cast<uint8_t>(acc << (8 - n)));
  return out;
}

std::vector<int16_t> decode_by_word(const std::vector<uint8_t>& data, int bits) {
  Decoder d(bits);
  std::vector<int16_t> out;
  uint64_t acc = 0;
  int n = 0;
  for (uint8_t byte : data) {
    acc = (acc << 8) | byte;
    n += 8;
    while (n >= bits) {
      n -= bits;
      out.push_back(d.decode_word(static_cast<unsigned>(acc >> n)));
    }
  }
  return out;
}

// Long inputs are coded in chunks on several cores; the result must be exactly that of one
// pass, also for data on which the chunks take long to agree (noise, runaway garbage), for
// lengths that are not whole groups of eight, and for streams given in odd pieces.
TEST_P(OnEveryPath, LongInputsCodedInChunksMatchOnePass) {
  const size_t n = 2'000'003;
  std::vector<int16_t> speech(n);
  std::vector<uint8_t> garbage(n / 2 + 1);
  uint32_t seed = 7;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525 + 1013904223;
    double envelope = (i / 20000) % 3 == 0 ? 0.0 : 1.0;  // pauses between bursts
    speech[i] = static_cast<int16_t>(
        envelope * (12000 * std::sin(i * 0.05) + static_cast<int>(seed >> 20) - 2048));
    if (i < garbage.size()) garbage[i] = static_cast<uint8_t>(seed >> 24);
  }
  for (int bits : {2, 3, 4}) {
    const std::vector<uint8_t> one_pass = encode_by_word(speech, bits);
    EXPECT_EQ(encode(speech, bits), one_pass) << bits;
    Encoder e(bits);
    std::vector<uint8_t> pieces;
    for (size_t i = 0; i < n; i += 300001) {
      e.encode(std::span(speech).subspan(i, std::min<size_t>(300001, n - i)), pieces);
    }
    e.finish(pieces);
    EXPECT_EQ(pieces, one_pass) << bits;

    // Speech with a burst of garbage inside: the values run away and come back.
    std::vector<uint8_t> burst(one_pass.begin(), one_pass.begin() + one_pass.size() / 3);
    burst.insert(burst.end(), garbage.begin(), garbage.begin() + 3001);
    burst.insert(burst.end(), one_pass.begin() + one_pass.size() / 3, one_pass.end());
    for (const std::vector<uint8_t>* data :
         std::vector<const std::vector<uint8_t>*>{&one_pass, &garbage, &burst}) {
      const std::vector<int16_t> samples = decode_by_word(*data, bits);
      EXPECT_EQ(decode(*data, bits), samples) << bits;
      Decoder d(bits);
      std::vector<int16_t> got;
      for (size_t i = 0; i < data->size(); i += 100001) {
        d.decode(std::span(*data).subspan(i, std::min<size_t>(100001, data->size() - i)), got);
      }
      EXPECT_EQ(got, samples) << bits;
    }
  }
}

TEST(AdpcmPaths, TheEnvironmentChoosesAPathAndAutomaticTakesTheLanesWhereThereAreAny) {
  const CodingPath automatic = lanes_available() ? CodingPath::kLanes : CodingPath::kOnePass;
  struct Case {
    const char* value;  // nullptr: not set
    CodingPath path;
  };
  for (Case c : {Case{nullptr, automatic}, Case{"one-pass", CodingPath::kOnePass},
                 Case{"lanes", automatic}, Case{"fast please", automatic}, Case{"", automatic}}) {
    if (c.value == nullptr) {
      unsetenv("MERVO_CODEC_PATH");
    } else {
      setenv("MERVO_CODEC_PATH", c.value, 1);
    }
    set_coding_path(CodingPath::kAuto);
    EXPECT_EQ(coding_path(), c.path) << (c.value ? c.value : "(not set)");
  }
  unsetenv("MERVO_CODEC_PATH");
  set_coding_path(CodingPath::kAuto);
  if (!lanes_available()) {
    EXPECT_THROW(set_coding_path(CodingPath::kLanes), std::invalid_argument);
  }
}

TEST(AdpcmBits, OnlyTwoThreeAndFourAreAccepted) {
  for (int bits : {0, 1, 5, 8, -3}) {
    EXPECT_FALSE(valid_bits(bits));
    EXPECT_THROW(Decoder{bits}, std::invalid_argument);
    EXPECT_THROW(encode(std::vector<int16_t>{1}, bits), std::invalid_argument);
  }
}

TEST(VoiceHeader, CompressionByteIsTheModemCodeMinusOne) {
  VoiceFileHeader h = make_voice_header(3);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 5), "ZyXEL");
  EXPECT_EQ(h[5], 2);
  EXPECT_EQ(h[10], 2);
  for (size_t i : {6, 7, 8, 9, 11, 12, 13, 14, 15}) EXPECT_EQ(h[i], 0) << i;
  EXPECT_EQ(compression_for_byte(0)->name, "CELP");
  EXPECT_EQ(compression_for_byte(0)->bits, 0);
  EXPECT_EQ(compression_for_byte(3)->bits, 4);
  EXPECT_TRUE(compression_for_byte(29)->guessed);
  EXPECT_FALSE(compression_for_byte(4).has_value());
  EXPECT_FALSE(compression_for_byte(255).has_value());
}

TEST(VoiceHeader, CompressionByteOfTheSettingsTextIsItsValueMinusOneModulo256) {
  struct Case {
    std::string_view text;
    uint8_t byte;
  };
  for (Case c : {Case{"3", 2}, Case{"4", 3}, Case{"1", 0}, Case{"0", 255}, Case{"+30", 29},
                 Case{"-1", 254}, Case{"257", 0}, Case{"999", 230}, Case{"", 255}, Case{"-", 255},
                 Case{"3a", 255}, Case{" 3", 255}, Case{"0000000000000000003", 2}}) {
    EXPECT_EQ(compression_byte(c.text), c.byte) << '"' << c.text << '"';
  }
  static_assert(compression_byte("3") == 2 && make_voice_header(3)[10] == 2);
}

}  // namespace
}  // namespace codec
