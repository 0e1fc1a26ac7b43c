// The codec against an outside converter (Debian's mgetty-pvftools, modem type ZyXEL_1496) on
// signals of our own, in both directions. Skipped where the converter is not installed.
//
// The converter's quirks: its WAV reader and its encoder each append one sample of -1 (so a WAV
// file comes out as our encoding of the samples followed by [-1, -1]); its files
// carry a 32-byte header of their own in front of the same codeword bytes; its decoder decodes
// every codeword, the padding bits included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "codec/adpcm.h"
#include "testkit/scratch_dir.h"
#include "testkit/wav_bytes.h"

namespace codec {
namespace {

constexpr size_t kOutsideHeaderSize = 32;

bool have_converter() {
  return std::system("command -v wavtopvf pvftormd rmdtopvf pvftolin >/dev/null 2>&1") == 0;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_all(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  ASSERT_TRUE(f.good()) << path;
}

// Where two sequences first differ, for a readable failure.
template <typename T>
std::string first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "equal";
  std::string s = "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
                  ", first difference at " + std::to_string(i);
  if (i < a.size() && i < b.size()) {
    s += ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
  }
  return s;
}

struct Signal {
  const char* name;
  std::vector<int16_t> (*make)();
};

std::vector<int16_t> noise() {
  std::vector<int16_t> s;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 9600; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<int16_t>(static_cast<int32_t>(x % 24001) - 12000));
  }
  return s;
}

std::vector<int16_t> chirp() {
  std::vector<int16_t> s;
  double phase = 0;
  for (int i = 0; i < 9600; ++i) {
    double f = 100 + 4000.0 * i / 9600;  // 100 Hz up to 4.1 kHz in one second
    phase += 2 * M_PI * f / 9600;
    s.push_back(static_cast<int16_t>(std::lround(20000 * std::sin(phase))));
  }
  return s;
}

std::vector<int16_t> silence() {
  return std::vector<int16_t>(4800, 0);
}

std::vector<int16_t> square() {
  std::vector<int16_t> s;
  for (int i = 0; i < 9600; ++i) s.push_back((i / 16) % 2 ? int16_t{-32768} : int16_t{32767});
  return s;
}

class AdpcmOutsideConverter : public testing::TestWithParam<std::tuple<Signal, int>> {
 protected:
  void SetUp() override {
    if (!have_converter()) GTEST_SKIP() << "mgetty-pvftools is not installed";
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The converter's encoding of 16-bit samples at 9600 Hz: its whole file. The samples go in
  // as a plain 16-bit mono WAV file.
  std::vector<uint8_t> outside_encode(const std::vector<int16_t>& samples, int bits) {
    std::vector<uint8_t> wav = testkit::wav_bytes(samples, 9600);
    write_all(path("in.wav"), wav.data(), wav.size());
    std::string cmd = "wavtopvf '" + path("in.wav") + "' 2>/dev/null | pvftormd ZyXEL_1496 " +
                      std::to_string(bits) + " > '" + path("out.rmd") + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_all(path("out.rmd"));
  }

  // The converter's decoding of a whole file of its own format.
  std::vector<int16_t> outside_decode(const std::vector<uint8_t>& file) {
    write_all(path("dec.rmd"), file.data(), file.size());
    std::string cmd = "rmdtopvf '" + path("dec.rmd") + "' 2>/dev/null | pvftolin -W -S -I > '" +
                      path("dec.raw") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> raw = read_all(path("dec.raw"));
    std::vector<int16_t> samples(raw.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    }
    return samples;
  }

  testkit::ScratchDir dir_{"codec-outside"};
};

TEST_P(AdpcmOutsideConverter, SameCodewordsAndSamplesInBothDirections) {
  const auto& [signal, bits] = GetParam();
  std::vector<int16_t> samples = signal.make();

  // Encoding: the converter's codewords are ours for the input followed by [-1, -1].
  std::vector<uint8_t> theirs = outside_encode(samples, bits);
  ASSERT_GT(theirs.size(), kOutsideHeaderSize);
  std::vector<uint8_t> their_data(theirs.begin() + kOutsideHeaderSize, theirs.end());
  std::vector<int16_t> extended = samples;
  extended.insert(extended.end(), {-1, -1});
  EXPECT_EQ(first_difference(encode(extended, bits), their_data), "equal");

  // Decoding: our encoding of the plain input, behind the converter's header, decodes the
  // same in both codecs, codeword for codeword.
  std::vector<uint8_t> ours = encode(samples, bits);
  std::vector<uint8_t> file(theirs.begin(), theirs.begin() + kOutsideHeaderSize);
  file.insert(file.end(), ours.begin(), ours.end());
  std::vector<int16_t> their_decoding = outside_decode(file);
  std::vector<int16_t> our_decoding = decode(ours, bits);
  EXPECT_EQ(our_decoding.size(), codeword_count(ours.size(), bits));
  EXPECT_EQ(first_difference(our_decoding, their_decoding), "equal");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AdpcmOutsideConverter,
    testing::Combine(testing::Values(Signal{"noise", noise}, Signal{"chirp", chirp},
                                     Signal{"silence", silence}, Signal{"square", square}),
                     testing::Values(2, 3, 4)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::to_string(std::get<1>(info.param)) + "bit";
    });

}  // namespace
}  // namespace codec
