/*
 * Drives run_voi inside the test process and checks exit codes, both output streams and the files
 * left in a scratch directory. Expected results come from direct calls to the codec, from
 * reference decodings on disk, or from arithmetic on byte counts. Several tests write inputs
 * through the fixture's helpers, run a command, then list the directory to see that nothing extra
 * remains. One test starts the real program in a shell instead, so that a file size limit binds
 * that program and not the test process.
 */
#include "tools/voi.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/adpcm.h"
#include "codec/sound_file.h"
#include "codec/voice_header.h"
#include "testkit/scratch_dir.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// What one run produced. With "-" as the target, out holds a binary file, null bytes included, so
// it has to be taken by its length and not as a C string.
struct Result {
  int code;
  std::string out;
  std::string err;
};

class VoiTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs voi; "@name" in an argument stands for a file in the test directory.
  Result voi(std::vector<std::string> args) {
    // Arguments without the "@" go through unchanged: options, "-" and full paths outside the test
    // directory.
    for (std::string& a : args) {
      if (!a.empty() && a[0] == '@') a = path(a.substr(1));
    }
    std::ostringstream out, err;
    int code = run_voi(args, out, err);
    return {code, out.str(), err.str()};
  }

  // The stream closes when the helper returns, so the bytes are flushed before a later run_voi
  // opens the file.
  void write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> read_bytes(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // A voice file with compression byte `byte` and `data` bytes of voice data.
  void write_voice(const std::string& name, uint8_t byte, std::vector<uint8_t> data) {
    // make_voice_header takes the AT+VSM number, which is one more than the byte stored in the
    // file: byte 2 is AT+VSM 3, byte 29 is AT+VSM 30.
    codec::VoiceFileHeader h = codec::make_voice_header(byte + 1);
    data.insert(data.begin(), h.begin(), h.end());
    write_bytes(name, data);
  }
  // Sorted, because a directory iterator gives no fixed order and the tests compare whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }

  // GoogleTest builds a new fixture for each test, so every test has its own directory object.
  testkit::ScratchDir dir_{"voi"};
};

// Two sines under an envelope that swings between 0 and 1 three times in 9600 samples: 1 at i =
// 800, 0 at i = 2400. The peak stays within 9000 + 4000 = 13000, so the cast to 16 bits cannot
// overflow.
std::vector<int16_t> speech_like(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    double envelope = 0.5 + 0.5 * std::sin(i * 2 * M_PI * 3 / 9600);
    s[i] = static_cast<int16_t>(envelope * (9000 * std::sin(i * 0.13) + 4000 * std::sin(i * 0.71)));
  }
  return s;
}

TEST_F(VoiTest, EncodeThenDecodeIsTheCodecAlone) {
  std::vector<int16_t> samples = speech_like(5000);
  codec::write_sound(path("in.wav"), samples);
  // The second and third rounds write over out.voi and back.wav, so replacing an existing target
  // is exercised too.
  for (int bits : {2, 3, 4}) {
    Result r = voi({"encode", "@in.wav", "@out.voi", "--compression", std::to_string(bits)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<uint8_t> file = read_bytes("out.voi");
    codec::VoiceFileHeader h = codec::make_voice_header(bits);
    std::vector<uint8_t> expected(h.begin(), h.end());
    std::vector<uint8_t> data = codec::encode(samples, bits);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(file, expected) << bits;

    r = voi({"decode", "@out.voi", "@back.wav"});
    ASSERT_EQ(r.code, 0) << r.err;
    // ADPCM loses detail, so the sound is compared with the codec's own decoding of the same data,
    // not with the original samples.
    EXPECT_EQ(codec::read_sound(path("back.wav")), codec::decode(data, bits)) << bits;
  }
  // An exact list of names also catches a temporary file that was not renamed or removed.
  EXPECT_EQ(names(), (std::vector<std::string>{"back.wav", "in.wav", "out.voi"}));
}

TEST_F(VoiTest, EncodeToStandardOutputWritesTheVoiceFileForAPipe) {
  // An odd count leaves a partly filled last byte at each width: 140002, 210003 and 280004 bits
  // are not whole bytes.
  std::vector<int16_t> samples = speech_like(70001);
  codec::write_sound(path("in.wav"), samples);
  for (int bits : {2, 3, 4}) {
    Result r = voi({"encode", "@in.wav", "-", "--compression", std::to_string(bits)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(voi({"encode", "@in.wav", "@f.voi", "--compression", std::to_string(bits)}).code, 0);
    std::vector<uint8_t> file = read_bytes("f.voi");
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), file) << bits;
  }
  // Nothing is made under the name "-".
  EXPECT_EQ(names(), (std::vector<std::string>{"f.voi", "in.wav"}));
}

TEST_F(VoiTest, EncodeDefaultsToThreeBits) {
  codec::write_sound(path("in.wav"), speech_like(100));
  ASSERT_EQ(voi({"encode", "@in.wav", "@out.voi"}).code, 0);
  // The stored byte is one less than the bits per sample, so 2 means 3 bits.
  EXPECT_EQ(read_bytes("out.voi")[codec::kCompressionByteOffset], 2);
}

// The outside converter's decodings in the repository (tests/data/voice/remake).
const fs::path kVoiceData =
    fs::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "voice";

TEST_F(VoiTest, DecodeReproducesTheReferenceDecodingsAndChangesRateOnRequest) {
  for (const char* signal : {"sine", "noise", "square"}) {
    for (int bits : {2, 3, 4}) {
      // These paths have no leading "@", so the voi helper leaves them pointing into the
      // repository.
      const std::string name = (kVoiceData / signal).string() + "-adpcm" + std::to_string(bits);
      Result r = voi({"decode", name + ".voi", "@d.wav"});
      ASSERT_EQ(r.code, 0) << r.err;
      std::ifstream f(name + ".raw", std::ios::binary);
      std::vector<uint8_t> raw{std::istreambuf_iterator<char>(f), {}};
      std::vector<int16_t> expected(raw.size() / 2);
      for (size_t i = 0; i < expected.size(); ++i) {
        // The raw files hold 16-bit samples, low byte first: bytes 0x34 0x12 give 0x1234, and 0xFF
        // 0xFF becomes -1 through the cast.
        expected[i] = static_cast<int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
      }
      EXPECT_EQ(codec::read_sound(path("d.wav")), expected) << name;
    }
  }
  ASSERT_EQ(
      voi({"decode", (kVoiceData / "sine-adpcm3.voi").string(), "@d8.flac", "--rate=8000"}).code,
      0);
  // libsndfile is asked directly, so the rate checked is the one stored in the file. It wants the
  // format field zero when opening for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path("d8.flac").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.samplerate, 8000);
  // 9602 samples at 9600 per second become about 8001.7 at 8000; the tolerance of 2 accepts 8000
  // to 8003 frames.
  EXPECT_NEAR(static_cast<double>(info.frames), 9602.0 * 8000 / 9600, 2);
}

TEST_F(VoiTest, NewThreeBitIsDecodedOnlyWhenAskedAndThenWithAWarning) {
  std::vector<uint8_t> data = codec::encode(speech_like(800), 3);
  write_voice("new.voi", 29, data);
  Result r = voi({"decode", "@new.voi", "@n.wav"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--assume-3bit"), std::string::npos) << r.err;
  // The refusal has to come without leaving a target behind, or the second run could not show that
  // the option made the file.
  EXPECT_FALSE(fs::exists(path("n.wav")));

  r = voi({"decode", "@new.voi", "@n.wav", "--assume-3bit"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("guess"), std::string::npos) << r.err;
  EXPECT_EQ(codec::read_sound(path("n.wav")), codec::decode(data, 3));
}

TEST_F(VoiTest, InfoDescribesEachFileAndNamesItsProblems) {
  // 3600 bytes are 28800 bits, thus 9600 codewords of 3 bits, or 1.00 s at 9600 samples per
  // second.
  write_voice("three.voi", 2, std::vector<uint8_t>(3600, 0x55));
  write_voice("celp.voi", 0, std::vector<uint8_t>(600, 0x55));
  write_voice("new.voi", 29, std::vector<uint8_t>(360, 0x55));
  write_voice("odd.voi", 7, std::vector<uint8_t>(10, 0x55));
  write_bytes("short.voi", {'Z', 'y', 'X', 'E', 'L'});
  write_bytes("empty.voi", {});
  // Forty bytes are enough for the 16-byte header, so this file must fail on its first letters and
  // not on its length.
  std::vector<uint8_t> wav(40, 0);
  std::copy_n("RIFF", 4, wav.begin());
  write_bytes("sound.wav", wav);
  // Three hours of 4-bit voice as a sparse file: info reads the header only.
  write_voice("long.voi", 3, {});
  // 10800 seconds at 4800 bytes each are 51840000 data bytes, and two samples per byte give the
  // 103680000 samples expected below.
  fs::resize_file(path("long.voi"), 16 + uint64_t{3 * 3600} * 4800);

  struct Case {
    std::string file;
    int code;
    std::vector<std::string> out;
    std::string err;  // a part of the one error line, or "" for none
  };
  // A CELP file gives code 0 although it cannot be converted, since info can still describe it. An
  // unknown byte gives code 1, yet its description is still printed.
  const Case cases[] = {
      {"three.voi",
       0,
       {"ZyXEL", "AT+VSM 3", "3 bits per sample", "3600 bytes", "1.00 s", "9600 samples"},
       ""},
      {"celp.voi", 0, {"CELP", "cannot be converted", "600 bytes", "0.50 s"}, ""},
      {"long.voi", 0, {"51840000 bytes", "10800.00 s", "103680000 samples"}, ""},
      {"new.voi", 0, {"AT+VSM 30", "guess", "960 samples"}, ""},
      {"odd.voi", 1, {"unknown byte 7 (AT+VSM 8)", "10 bytes"}, "unknown compression byte 7"},
      {"short.voi", 1, {"shorter than a voice file header (5 of 16 bytes)"}, "shorter"},
      {"empty.voi", 1, {"(0 of 16 bytes)"}, "shorter"},
      {"sound.wav", 1, {"missing"}, "does not begin with the letters \"ZyXEL\""},
      {"absent.voi", 1, {"cannot open"}, "No such file"},
  };
  for (const Case& c : cases) {
    Result r = voi({"info", "@" + c.file});
    EXPECT_EQ(r.code, c.code) << c.file;
    for (const std::string& part : c.out) {
      EXPECT_NE(r.out.find(part), std::string::npos) << c.file << ": " << part << "\n" << r.out;
    }
    // Searching for an empty string succeeds in any text, so a case without an error needs this
    // separate check that the stream is empty.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.file;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.file << ": " << r.err;
    }
  }
  // Several files: a bad one does not hide the good ones, and makes the exit code 1.
  Result r = voi({"info", "@short.voi", "@three.voi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("three.voi:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1.00 s"), std::string::npos) << r.out;
}

TEST_F(VoiTest, DecodeToStandardOutputWritesTheWavFileForAPipe) {
  std::vector<int16_t> samples = speech_like(70001);
  std::vector<uint8_t> data = codec::encode(samples, 3);
  write_voice("m.voi", 2, data);
  for (const char* rate : {"9600", "8000"}) {
    Result r = voi({"decode", "@m.voi", "-", "--rate", rate});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(voi({"decode", "@m.voi", "@f.wav", "--rate", rate}).code, 0);
    // What a reader of the pipe gets is a WAV file of the same sound as the file output.
    std::vector<uint8_t> piped(r.out.begin(), r.out.end());
    // read_sound is given a path, so the piped bytes go back into a file before the comparison.
    write_bytes("piped.wav", piped);
    EXPECT_EQ(codec::read_sound(path("piped.wav"), std::stoi(rate)),
              codec::read_sound(path("f.wav"), std::stoi(rate)))
        << rate;
    const size_t n = codec::codeword_count(data.size(), 3);
    // 44 bytes of WAV header, then 2 bytes per sample. Adding 4800, half of 9600, rounds the
    // converted count to the nearest: 3 codewords at 8000 are 2.5 samples, and (24000 + 4800) /
    // 9600 gives 3.
    EXPECT_EQ(piped.size(), 44 + 2 * ((n * std::stoul(rate) + 4800) / 9600)) << rate;
  }
  Result bad = voi({"decode", "@absent.voi", "-"});
  EXPECT_EQ(bad.code, 1);
  // A failed decode must send nothing down the pipe, not even the start of a WAV header.
  EXPECT_EQ(bad.out, "");
}

TEST_F(VoiTest, BadInputGivesOneLineAndNoOutput) {
  write_voice("celp.voi", 0, std::vector<uint8_t>(100, 1));
  write_voice("odd.voi", 7, std::vector<uint8_t>(100, 1));
  // The letters are right but the file ends after 10 of 16 bytes, so only the length check can
  // refuse it.
  write_bytes("short.voi", {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0});
  write_bytes("empty", {});
  write_bytes("text.wav", std::vector<uint8_t>(200, 'x'));
  // Long enough for a header but without the opening letters, so the refusal cannot be about
  // length.
  std::vector<uint8_t> not_voice(100, 0);
  not_voice[10] = 2;
  write_bytes("not_voice.voi", not_voice);
  write_voice("good.voi", 2, std::vector<uint8_t>(100, 0x55));
  codec::write_sound(path("good.wav"), speech_like(100));
  // A readable sound file with no samples, which must be refused differently from one that cannot
  // be read.
  codec::write_sound(path("silent.wav"), std::vector<int16_t>{});
  // A directory under the target's name makes the final write fail even though the input is good.
  fs::create_directory(path("dir.wav"));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // part of the one line on the error stream
  };
  const Case cases[] = {
      {{"decode", "@celp.voi", "@out.wav"}, 1, "CELP"},
      {{"decode", "@odd.voi", "@out.wav"}, 1, "unknown compression byte 7"},
      {{"decode", "@short.voi", "@out.wav"}, 1, "shorter than a voice file header (10 of 16"},
      {{"decode", "@empty", "@out.wav"}, 1, "(0 of 16 bytes)"},
      {{"decode", "@not_voice.voi", "@out.wav"}, 1, "\"ZyXEL\""},
      {{"decode", "@absent.voi", "@out.wav"}, 1, "cannot open"},
      {{"decode", "@good.voi", "@out.mp3"}, 1, "sound format"},
      {{"decode", "@good.voi", "@dir.wav"}, 1, "cannot write"},
      {{"decode", "@good.voi", "@out.wav", "--rate", "fast"}, 2, "--rate"},
      {{"decode", "@good.voi", "@out.wav", "--rate"}, 2, "needs a value"},
      {{"decode", "@good.voi"}, 2, "voi decode needs"},
      {{"encode", "@text.wav", "@out.voi"}, 1, "cannot read"},
      {{"encode", "@empty", "@out.voi"}, 1, "cannot read"},
      {{"encode", "@absent.wav", "@out.voi"}, 1, "absent.wav"},
      {{"encode", "@silent.wav", "@out.voi"}, 1, "holds no sound"},
      {{"encode", "@silent.wav", "-"}, 1, "holds no sound"},
      {{"encode", "@absent.wav", "-"}, 1, "absent.wav"},
      {{"encode", "@good.wav", "@out.voi", "--compression", "1"}, 1, "CELP"},
      {{"encode", "@good.wav", "@out.voi", "--compression", "30"}, 1, "unknown packing"},
      {{"encode", "@good.wav", "@out.voi", "--compression", "5"}, 2, "2, 3 or 4"},
      {{"encode", "@good.wav", "@dir.wav"}, 1, "cannot write"},
      {{"encode", "@good.wav", "@out.voi", "--loud"}, 2, "unknown option --loud"},
      {{"info"}, 2, "at least one file"},
      {{"play", "@good.voi"}, 2, "unknown command \"play\""},
      {{}, 2, "needs a command"},
  };
  // Taken after all inputs exist; each case must leave exactly this list, which rules out both
  // outputs and temporary files.
  const std::vector<std::string> before = names();
  for (const Case& c : cases) {
    Result r = voi(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.err;
    EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("voi: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(names(), before) << what;
  }
}

TEST_F(VoiTest, FailedConversionKeepsAnExistingTarget) {
  write_voice("celp.voi", 0, std::vector<uint8_t>(100, 1));
  // The target exists before the run, so its old bytes show whether the refused CELP input touched
  // it.
  write_bytes("out.wav", {'o', 'l', 'd'});
  EXPECT_EQ(voi({"decode", "@celp.voi", "@out.wav"}).code, 1);
  EXPECT_EQ(read_bytes("out.wav"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST_F(VoiTest, HelpNamesEveryCommandAndVersionSaysWhichVoi) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"encode", "-h"}}) {
    Result r = voi(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    for (const char* part : {"voi info", "voi decode", "voi encode", "--rate", "--compression",
                             "--version", "Exit codes"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
  }
  Result r = voi({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("voi ") + MERVO_VERSION + "\n");
  // --version takes no argument, so an extra one is a usage error.
  EXPECT_EQ(voi({"--version", "x"}).code, 2);
}

// A full disk, made by a file size limit on the real program: the write fails part way, and
// neither the target nor a temporary file is left.
TEST_F(VoiTest, WriteFailurePartWayLeavesNothingBehind) {
  // The program is looked for beside the running test binary, whose path Linux gives through
  // /proc/self/exe.
  fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "voi";
  if (!fs::exists(exe)) GTEST_SKIP() << "no voi program beside the test binary";
  // 96000 samples make about 36000 bytes of 3-bit voice and 192000 bytes of sound data, both well
  // past a limit of 16 blocks.
  codec::write_sound(path("long.wav"), speech_like(96000));
  ASSERT_EQ(voi({"encode", "@long.wav", "@long.voi"}).code, 0);
  const std::vector<std::string> before = names();
  for (std::string args : {"encode '" + path("long.wav") + "' '" + path("out.voi") + "'",
                           "decode '" + path("long.voi") + "' '" + path("out.wav") + "'"}) {
    // The shell ignores the signal for an oversized file, so the write fails with an error.
    std::string cmd = "sh -c \"trap '' XFSZ; ulimit -f 16; exec '" + exe.string() + "' " + args +
                      "\" 2>'" + path("err.txt") + "'";
    // The inner shell uses exec, so the limit and the ignored signal carry over to voi and the
    // status is voi's own.
    int status = std::system(cmd.c_str());
    EXPECT_NE(status, 0) << args;
    std::ifstream e(path("err.txt"));
    std::string err((std::istreambuf_iterator<char>(e)), {});
    // The error text was captured inside the test directory, so it must go before the names are
    // compared.
    fs::remove(path("err.txt"));
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(names(), before) << args;
  }
}

}  // namespace
}  // namespace tools
