// voi encode and voi decode of a ten-minute recording against the outside converter's pipeline
// (mgetty-pvftools: wavtopvf | pvftormd, and rmdtopvf | pvftolin) on the same input, in the
// same run. Prints samples per second of each and the ratio; the aim is at least ten times the
// outside converter's speed. Wall-clock time of the whole command, best of a few runs.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/adpcm.h"
#include "codec/sound_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 7;  // best of seven: a busy machine makes single runs wander
constexpr size_t kSamples = 10 * 60 * 9600;

// Voice-like: a few harmonics of a wandering pitch, syllable envelopes, pauses, a little noise.
std::vector<int16_t> speechlike() {
  std::vector<int16_t> s(kSamples);
  double phase = 0;
  uint32_t noise = 1;
  for (size_t i = 0; i < kSamples; ++i) {
    double t = static_cast<double>(i) / 9600;
    double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * pitch / 9600;
    double syllable = std::max(0.0, std::sin(2 * M_PI * 4 * t)) *
                      (std::fmod(t, 3.0) < 2.4 ? 1.0 : 0.0);  // a pause every three seconds
    double voiced = 0.6 * std::sin(phase) + 0.3 * std::sin(2 * phase + 0.5) +
                    0.2 * std::sin(3 * phase + 1) + 0.1 * std::sin(7 * phase);
    noise = noise * 1664525 + 1013904223;
    double hiss = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.05;
    s[i] = static_cast<int16_t>(std::lround(14000 * (syllable * voiced + hiss)));
  }
  return s;
}

// Best wall-clock seconds of `runs` runs of a shell command; -1 when it fails. The output
// `made` is removed before each run (untimed), so that no run pays for freeing the previous
// run's file.
double timecommand(const std::string& cmd, const fs::path& made, int runs = kRuns) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    fs::remove(made);
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best < 0 || s < best) best = s;
  }
  return best;
}

void report(const char* what, double ours, double theirs) {
  std::printf("%-8s voi %8.3f s  %12.0f samples/s | outside %8.3f s  %12.0f samples/s | %6.1fx\n",
              what, ours, kSamples / ours, theirs, kSamples / theirs, theirs / ours);
}

}  // namespace

int main() {
  const std::string voi = std::string(BIN_DIR) + "/voi";
  const fs::path dir = fs::temp_directory_path() / ("voi-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto p = [&dir](const char* name) { return "'" + (dir / name).string() + "'"; };

  std::vector<int16_t> samples = speechlike();
  codec::writesound((dir / "in.wav").string(), samples);
  std::printf("input: %zu samples (10 minutes at 9600 Hz), 16-bit mono WAV; best of %d runs\n",
              kSamples, kRuns);

  // In-process codec alone, for scale.
  {
    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> enc = codec::encode(samples, 3);
    double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    std::vector<int16_t> dec = codec::decode(enc, 3);
    double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("codec alone (3-bit): encode %.0f samples/s, decode %.0f samples/s\n", kSamples / e,
                dec.size() / d);
  }

  double ourenc = timecommand(
      voi + " encode " + p("in.wav") + " " + p("out.voi") + " --compression 3", dir / "out.voi");
  double ourdec =
      timecommand(voi + " decode " + p("out.voi") + " " + p("out.wav"), dir / "out.wav");
  if (ourenc < 0 || ourdec < 0) {
    std::printf("voi failed (is %s built?)\n", voi.c_str());
    return 1;
  }
  if (std::system("command -v wavtopvf pvftormd rmdtopvf pvftolin >/dev/null 2>&1") != 0) {
    std::printf(
        "voi encode %.0f samples/s, decode %.0f samples/s; mgetty-pvftools is not "
        "installed, so there is nothing to compare with\n",
        kSamples / ourenc, kSamples / ourdec);
    fs::remove_all(dir);
    return 0;
  }
  double theirenc =
      timecommand("wavtopvf " + p("in.wav") + " 2>/dev/null | pvftormd ZyXEL_1496 3 > " +
                      p("out.rmd") + " 2>/dev/null",
                  dir / "out.rmd");
  double theirdec =
      timecommand("rmdtopvf " + p("out.rmd") + " 2>/dev/null | pvftolin -W -S -I > " + p("out.raw"),
                  dir / "out.raw");
  report("encode", ourenc, theirenc);
  report("decode", ourdec, theirdec);
  // Fixed costs inside voi's figures, for reading them: starting the program (it loads
  // libsndfile with all its codecs) and writing a ten-minute 16-bit WAV file at all.
  double start = timecommand(voi + " --help >/dev/null", dir / "none");
  double write = -1;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove(dir / "plain.wav");
    auto t = std::chrono::steady_clock::now();
    codec::writesound((dir / "plain.wav").string(), samples);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (write < 0 || s < write) write = s;
  }
  std::printf("within voi: program start %.3f s, writing the 10-minute WAV file alone %.3f s\n",
              start, write);
  bool fast = theirenc / ourenc >= 10 && theirdec / ourdec >= 10;
  std::printf("target of at least 10x the outside converter: %s\n", fast ? "met" : "NOT met");
  fs::remove_all(dir);
  return 0;
}
