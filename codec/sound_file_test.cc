/*
 * Checks reading, mixing, resampling and writing of sound files against real files in a scratch
 * directory. Most tests write a file with the code under test and read it back; where that would
 * hide an error common to both directions, libsndfile is used directly to make or inspect the
 * file. The directory listing is compared as well, because a temporary file left behind would show
 * up there and nowhere else.
 */
#include "codec/sound_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "testkit/scratch_dir.h"

namespace codec {
namespace {

namespace fs = std::filesystem;

class SoundFileTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes a float file of `channels` interleaved channels with libsndfile directly.
  void write_float(const std::string& name, const std::vector<float>& frames, int channels,
                   int rate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // libsndfile counts frames, not single values: ten values in two channels are five frames.
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
    sf_close(f);
  }

  // The names in the directory, to see that no temporary file was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      n.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make comparisons stable.
    std::sort(n.begin(), n.end());
    return n;
  }

  testkit::ScratchDir dir_{"codec-sound"};
};

TEST_F(SoundFileTest, SixteenBitMonoAtTheVoiceRateIsReadSampleForSample) {
  // Both ends of the 16-bit range and the values next to zero are included, where a detour through
  // scaling or clamping would be most likely to show.
  std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 12345, -54, 7};
  write_sound(path("a.wav"), samples);
  EXPECT_EQ(read_sound(path("a.wav")), samples);
  EXPECT_EQ(names(), std::vector<std::string>{"a.wav"});
}

TEST_F(SoundFileTest, ChannelsAreAveragedAndLoudInputClampsInsteadOfWrapping) {
  // Stereo float at 9600 Hz: no resampling, so every frame shows the mix and the scaling.
  write_float("s.wav", {1.5f, 1.5f, -2.f, -2.f, 0.5f, -0.5f, 0.5f, 0.f, 1.f, 1.f}, 2, 9600);
  // Frame by frame: 1.5 and -2 clamp to the two limits, 0.5 and -0.5 cancel to 0, 0.5 and 0
  // average to 0.25, which is 8192, and 1.0 scales to 32768 and clamps to 32767.
  EXPECT_EQ(read_sound(path("s.wav")), (std::vector<int16_t>{32767, -32768, 0, 8192, 32767}));
}

TEST_F(SoundFileTest, OtherRatesAreResampledToTheVoiceRate) {
  // One second of 1 kHz at 48 kHz becomes 9600 samples with 2000 sign changes, give or take
  // the edges.
  std::vector<float> sine;
  for (int i = 0; i < 48000; ++i) sine.push_back(0.5f * std::sin(2 * M_PI * 1000 * i / 48000));
  write_float("hi.wav", sine, 1, 48000);
  std::vector<int16_t> got = read_sound(path("hi.wav"));
  EXPECT_NEAR(static_cast<double>(got.size()), 9600, 2);
  int changes = 0;
  // A sine crosses zero twice per period, so 1000 periods give about 2000 changes.
  for (size_t i = 1; i < got.size(); ++i) changes += (got[i - 1] < 0) != (got[i] < 0);
  EXPECT_NEAR(changes, 2000, 4);
  // The first and last 100 samples are left out, as the filter rings where the signal starts and
  // stops. The amplitude 0.5 should come out near 0.5 * 32768 = 16384.
  int16_t peak = *std::max_element(got.begin() + 100, got.end() - 100);
  EXPECT_NEAR(peak, 16384, 400);
}

TEST_F(SoundFileTest, FormatFollowsTheExtensionAtTheGivenRate) {
  struct Case {
    const char* name;
    int major;
  };
  std::vector<int16_t> samples(4800);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(8000 * std::sin(i * 0.2));
  }
  // The upper-case name shows that the case of the extension does not matter.
  for (Case c : {Case{"x.wav", SF_FORMAT_WAV}, Case{"x.FLAC", SF_FORMAT_FLAC},
                 Case{"x.ogg", SF_FORMAT_OGG}, Case{"x.aiff", SF_FORMAT_AIFF}}) {
    write_sound(path(c.name), samples, 8000);
    SF_INFO info{};
    SNDFILE* f = sf_open(path(c.name).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << c.name;
    // The mask keeps the container type and drops the sample encoding.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major) << c.name;
    EXPECT_EQ(info.samplerate, 8000) << c.name;
    EXPECT_EQ(info.channels, 1) << c.name;
    sf_close(f);
  }
  // Lossless ones give back the very samples.
  EXPECT_EQ(read_sound(path("x.FLAC"), 8000), samples);
}

TEST_F(SoundFileTest, UnknownExtensionWritesNothing) {
  EXPECT_FALSE(sound_format_known("a.mp3"));
  EXPECT_FALSE(sound_format_known("dir.wav/noext"));
  EXPECT_TRUE(sound_format_known("A.WAV"));
  EXPECT_THROW(write_sound(path("a.mp3"), std::vector<int16_t>{1, 2}), SoundFileError);
  // The format is checked before any file is created, so not even a temporary one appears.
  EXPECT_TRUE(names().empty());
}

TEST_F(SoundFileTest, FailedWriteLeavesNoFileBehind) {
  // The target is a directory: the rename at the end fails, after the data was written.
  fs::create_directory(path("taken.wav"));
  // A plain file cannot be renamed over a directory, so all steps up to the rename succeed and the
  // clean-up of a finished temporary file is tested.
  EXPECT_THROW(write_sound(path("taken.wav"), std::vector<int16_t>(1000, 5)), SoundFileError);
  EXPECT_THROW(write_file_atomic(path("taken.wav"), std::vector<uint8_t>(100, 1)), SoundFileError);
  EXPECT_EQ(names(), std::vector<std::string>{"taken.wav"});
  EXPECT_TRUE(fs::is_directory(path("taken.wav")));
  // A directory that does not exist.
  EXPECT_THROW(write_sound(path("none/a.wav"), std::vector<int16_t>(10, 5)), SoundFileError);
}

TEST_F(SoundFileTest, ReplacingKeepsTheOldFileUntilTheNewOneIsComplete) {
  write_file_atomic(path("v"), std::vector<uint8_t>{1, 2, 3});
  // The second content is shorter, so a 3 left at the end would reveal overwriting in place.
  write_file_atomic(path("v"), std::vector<uint8_t>{4, 5});
  std::ifstream f(path("v"), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, std::string("\x04\x05"));
  EXPECT_EQ(names(), std::vector<std::string>{"v"});
}

TEST_F(SoundFileTest, WriterInPiecesAppearsOnlyWhenCommitted) {
  std::vector<int16_t> a = {1, 2, 3}, b = {-4, 32767, -32768};
  {
    SoundWriter w(path("p.wav"));
    w.write(a);
    w.write(b);
    // The samples so far are in the temporary file, under another name.
    EXPECT_FALSE(fs::exists(path("p.wav")));
    w.commit();
  }
  EXPECT_EQ(read_sound(path("p.wav")), (std::vector<int16_t>{1, 2, 3, -4, 32767, -32768}));
  {
    SoundWriter w(path("p.wav"));
    w.write(a);
    // Abandoned before commit: the old file stays, nothing else is left.
  }
  // Six samples are those of the first writer; the abandoned one had only three.
  EXPECT_EQ(read_sound(path("p.wav")).size(), 6u);
  EXPECT_EQ(names(), std::vector<std::string>{"p.wav"});
}

TEST_F(SoundFileTest, UnreadableInputIsAnError) {
  std::ofstream(path("empty.wav")).close();
  std::ofstream(path("text.wav")) << "this is not a sound file at all, just some words\n";
  // Three kinds of failure: an empty file, a file that is not sound, and no file at all.
  for (const char* name : {"empty.wav", "text.wav", "absent.wav"}) {
    try {
      read_sound(path(name));
      ADD_FAILURE() << name << " was read";
    } catch (const SoundFileError& e) {
      // The message must name the file and, as the next check shows, stay on one line.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace codec
