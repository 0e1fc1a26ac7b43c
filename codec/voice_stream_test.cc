/*
 * Checks the piecewise reading and writing of voice files against the whole-buffer encode() and
 * decode(), which serve as the reference. Each test writes its input into the fixture's scratch
 * directory, opens it through VoiceSamples, WavStream, read_voice_info or encode_voice_file, and
 * compares the results or the error text. Damaged and unsupported files are built by hand from raw
 * header bytes.
 */
#include "codec/voice_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "testkit/scratch_dir.h"
#include "testkit/wav_bytes.h"

namespace codec {
namespace {

namespace fs = std::filesystem;

class VoiceStreamTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A voice file of `bits` bits holding `samples` encoded; returns its data bytes.
  std::vector<uint8_t> write_voice(const std::string& name, const std::vector<int16_t>& samples,
                                   int bits) {
    std::vector<uint8_t> data = encode(samples, bits);
    // The bit count doubles as the AT+VSM value, which holds for 2, 3 and 4 only.
    VoiceFileHeader h = make_voice_header(bits);
    std::ofstream f(path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(h.data()), h.size());
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return data;
  }

  testkit::ScratchDir dir_{"codec-stream"};
};

// A repeatable signal of two sines; the peaks add up to at most 12000, so the cast to int16_t
// cannot overflow.
std::vector<int16_t> tones(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(9000 * std::sin(i * 0.07) + 3000 * std::sin(i * 0.9));
  }
  return s;
}

TEST_F(VoiceStreamTest, WavBytesFromAnyOffsetInAnyOrder) {
  // Several pieces of samples long, and an odd number of data bytes for 3 bits.
  std::vector<uint8_t> data = write_voice("m.voi", tones(300001), 3);
  // Taken from the encoded data and not from the tones, because ADPCM does not give back the
  // samples it was fed.
  const std::vector<uint8_t> expected = testkit::wav_bytes(decode(data, 3), 9600);
  WavStream wav(path("m.voi"));
  ASSERT_EQ(wav.size(), expected.size());

  // Read one after the other in odd sizes, then jump about: back to the start, into the
  // header, to odd offsets, across piece boundaries, past the end.
  std::vector<uint8_t> got;
  // An odd size makes reads split samples: the second starts at offset 7777, 7733 bytes past the
  // WAV header, on the high byte of sample 3866.
  std::vector<uint8_t> buf(7777);
  for (uint64_t off = 0;;) {
    size_t n = wav.read(off, buf);
    if (n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    off += n;
  }
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
  // 43 is the last header byte and 45 the high byte of the first sample; 600001 and the last
  // offset leave fewer than 1001 bytes, so those reads come back short.
  for (uint64_t off : {uint64_t{3}, uint64_t{43}, uint64_t{131116}, uint64_t{45}, uint64_t{0},
                       uint64_t{600001}, uint64_t{131071}, uint64_t{expected.size() - 3}}) {
    std::vector<uint8_t> piece(1001);
    size_t n = wav.read(off, piece);
    ASSERT_EQ(n, std::min<size_t>(1001, expected.size() - off)) << off;
    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n),
                           expected.begin() + static_cast<std::ptrdiff_t>(off)))
        << off;
  }
  EXPECT_EQ(wav.read(expected.size(), buf), 0u);
  EXPECT_EQ(wav.read(expected.size() + 10, buf), 0u);
}

TEST_F(VoiceStreamTest, OtherRatesGiveTheScaledCountExactly) {
  write_voice("m.voi", tones(100000), 4);
  for (int rate : {8000, 9600, 11025, 44100}) {
    VoiceSamples s(path("m.voi"), rate);
    // The 100 spare places would show a read that runs past count(); they stay zero in both
    // vectors, so the whole vectors can be compared below.
    std::vector<int16_t> all(s.count() + 100);
    EXPECT_EQ(s.read(all), s.count()) << rate;
    // Adding 4800, half of 9600, rounds to nearest: 11025 Hz gives 114843.75, hence 114844. The
    // product for 44100 Hz exceeds 32 bits, hence the ull.
    EXPECT_EQ(s.count(), (100000ull * rate + 4800) / 9600) << rate;
    s.rewind();
    std::vector<int16_t> again(all.size());
    EXPECT_EQ(s.read(again), s.count());
    EXPECT_EQ(all, again) << rate;
  }
}

TEST_F(VoiceStreamTest, InfoReadsTheHeaderAndTakesTheSizeFromTheFileSystem) {
  write_voice("m.voi", tones(10), 2);
  // A large sparse file: only the header is there.
  ASSERT_EQ(truncate(path("m.voi").c_str(), off_t{3} << 30), 0);
  VoiceFileInfo info = read_voice_info(path("m.voi"));
  EXPECT_TRUE(info.has_header);
  EXPECT_EQ(info.file_bytes, uint64_t{3} << 30);
  EXPECT_EQ(info.data_bytes(), (uint64_t{3} << 30) - 16);
  ASSERT_TRUE(info.compression.has_value());
  EXPECT_EQ(info.compression->bits, 2);

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read.
  std::ofstream(path("short.voi")) << "ZyX";
  info = read_voice_info(path("short.voi"));
  EXPECT_FALSE(info.has_header);
  EXPECT_EQ(info.file_bytes, 3u);
  EXPECT_THROW(read_voice_info(path("absent.voi")), SoundFileError);
  EXPECT_THROW(read_voice_info(dir_.str()), SoundFileError);
}

TEST_F(VoiceStreamTest, FilesThatCannotBeDecodedSayWhy) {
  struct Case {
    std::string bytes;
    const char* says;
  };
  std::string header(16, '\0');
  header.replace(0, 6, "ZyXEL\x02");
  auto with = [&header](uint8_t byte) {
    std::string h = header;
    h[10] = static_cast<char>(byte);
    return h + "data";
  };
  // Bytes 0, 7 and 29 mean AT+VSM 1, 8 and 30. The RIFF case has 24 bytes, enough to pass the
  // length check and fail on the letters.
  for (const Case& c :
       {Case{"ZyXEL", "shorter than a voice file header"},
        Case{"RIFF" + std::string(20, 'x'), "ZyXEL"}, Case{with(0), "CELP"},
        Case{with(7), "unknown compression byte 7"}, Case{with(29), "--assume-3bit"}}) {
    std::ofstream(path("bad.voi"), std::ios::binary) << c.bytes;
    try {
      WavStream wav(path("bad.voi"));
      ADD_FAILURE() << c.says;
    } catch (const SoundFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Relies on the last case above having left compression byte 29 in bad.voi; keep that case last.
  VoiceSamples guess(path("bad.voi"), 9600, true);
  EXPECT_TRUE(guess.guessed());
  EXPECT_EQ(guess.bits(), 3);
}

TEST_F(VoiceStreamTest, EncodingInPiecesIsTheWholeEncodingAndFailsWithoutSound) {
  // Two full pieces of 524288 samples and a rest of 151431, so the encoder's state must carry over
  // from piece to piece.
  std::vector<int16_t> samples = tones(1200007);  // more than two pieces
  write_sound(path("in.wav"), samples);
  encode_voice_file(path("in.wav"), path("out.voi"), 2);
  std::ifstream f(path("out.voi"), std::ios::binary);
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), {}};
  VoiceFileHeader h = make_voice_header(2);
  std::vector<uint8_t> expected(h.begin(), h.end());
  std::vector<uint8_t> data = encode(samples, 2);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_TRUE(file == expected);

  write_sound(path("empty.wav"), std::vector<int16_t>{});
  EXPECT_THROW(encode_voice_file(path("empty.wav"), path("e.voi"), 3), SoundFileError);
  // The output file is only created when the first bytes are handed out, which silent-length input
  // never reaches.
  EXPECT_FALSE(fs::exists(path("e.voi")));
  // The input is good here, so the refusal comes from the value 5 alone.
  EXPECT_THROW(encode_voice_file(path("in.wav"), path("x.voi"), 5), SoundFileError);
}

}  // namespace
}  // namespace codec
