// voi encode and voi decode of a 60-second message, a 10-minute and a 60-minute recording,
// beside the outside converter's pipelines (mgetty-pvftools: wavtopvf | pvftormd, and
// rmdtopvf | pvftolin) and a plain copy of a file of the output's size (the ceiling: what
// writing those bytes costs at all), in the same run. Each figure is the wall-clock time of
// the whole command over several runs, printed as minimum / median / maximum, with the peak
// resident memory (max RSS) of the command's largest process. voi runs on all cores and bound
// to one core; `--paths` also shows every coding path that MERVO_CODEC_PATH can force. The runs
// of each comparison are interleaved: every command once, then every command again.
//
//   voi_bench [--voi PATH] [--runs N] [--minutes 1,10,60] [--paths]
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/sound_file.h"

namespace {

namespace fs = std::filesystem;

// Voice-like: a few harmonics of a wandering pitch, syllable envelopes, pauses, a little noise.
void speech_like(size_t count, codec::SoundWriter& out) {
  std::vector<int16_t> block;
  double phase = 0;
  uint32_t noise = 1;
  for (size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / 9600;
    double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase = std::fmod(phase + 2 * M_PI * pitch / 9600, 2 * M_PI);
    double syllable = std::max(0.0, std::sin(2 * M_PI * 4 * t)) *
                      (std::fmod(t, 3.0) < 2.4 ? 1.0 : 0.0);  // a pause every three seconds
    double voiced = 0.6 * std::sin(phase) + 0.3 * std::sin(2 * phase + 0.5) +
                    0.2 * std::sin(3 * phase + 1) + 0.1 * std::sin(7 * phase);
    noise = noise * 1664525 + 1013904223;
    double hiss = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.05;
    block.push_back(static_cast<int16_t>(std::lround(14000 * (syllable * voiced + hiss))));
    if (block.size() == 65536 || i + 1 == count) {
      out.write(block);
      block.clear();
    }
  }
}

struct Run {
  double seconds;
  long max_rss_kb;
};

// Runs `cmd` through the shell in a process of its own (bound to one core when `one_core`, with
// `env` set), and returns its wall time and the peak RSS of its largest process; seconds < 0
// when it failed. The intermediate process sees only this command's descendants, so their
// RUSAGE_CHILDREN is this command's alone.
Run run_once(const std::string& cmd, bool one_core, const std::string& env) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, 0};
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (one_core) {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
    int status = std::system(cmd.c_str());
    struct rusage ru = {};
    getrusage(RUSAGE_CHILDREN, &ru);
    long result[2] = {status == 0 ? 0 : 1, ru.ru_maxrss};
    (void)!write(fds[1], result, sizeof result);
    _exit(0);
  }
  close(fds[1]);
  long result[2] = {1, 0};
  (void)!read(fds[0], result, sizeof result);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {result[0] == 0 ? s : -1, result[1]};
}

struct Figure {
  double min = -1, median = -1, max = -1;
  long rss_kb = 0;
};

// One command of a comparison: what it is, and the file it makes.
struct Job {
  std::string what;
  std::string cmd;
  fs::path made;
  bool one_core = false;
  std::string env = "";
};

// Several runs of every job, interleaved (the first, the second, ..., the first again), so
// that a change in the machine's load meets all of them alike; each job's `made` is removed
// before its run (untimed), so that no run pays for freeing the previous run's output.
std::vector<Figure> measure(const std::vector<Job>& jobs, int runs) {
  std::vector<std::vector<double>> times(jobs.size());
  std::vector<Figure> figures(jobs.size());
  std::vector<bool> failed(jobs.size(), false);
  for (int i = 0; i < runs; ++i) {
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (failed[j]) continue;
      fs::remove(jobs[j].made);
      Run r = run_once(jobs[j].cmd, jobs[j].one_core, jobs[j].env);
      if (r.seconds < 0) {
        failed[j] = true;
        continue;
      }
      times[j].push_back(r.seconds);
      figures[j].rss_kb = std::max(figures[j].rss_kb, r.max_rss_kb);
    }
  }
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (failed[j] || times[j].empty()) {
      figures[j] = {};
      continue;
    }
    std::sort(times[j].begin(), times[j].end());
    figures[j].min = times[j].front();
    figures[j].median = times[j][times[j].size() / 2];
    figures[j].max = times[j].back();
  }
  return figures;
}

void print(const char* what, const Figure& f, double samples, const Figure* ceiling) {
  if (f.min < 0) {
    std::printf("  %-34s failed\n", what);
    return;
  }
  std::printf("  %-34s %8.3f %8.3f %8.3f s  %7.1f Msamples/s  %8.1f MB", what, f.min, f.median,
              f.max, samples / f.median / 1e6, f.rss_kb / 1024.0);
  if (ceiling != nullptr && ceiling->median > 0) {
    std::printf("  %5.2fx copy", f.median / ceiling->median);
  }
  std::printf("\n");
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::string voi = std::string(BIN_DIR) + "/voi";
  int runs = 5;
  std::vector<int> minutes = {1, 10, 60};
  bool paths = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--voi" && i + 1 < argc) {
      voi = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--minutes" && i + 1 < argc) {
      minutes.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        minutes.push_back(std::atoi(p));
        while (*p != '\0' && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else if (a == "--paths") {
      paths = true;
    } else {
      std::printf("usage: voi_bench [--voi PATH] [--runs N] [--minutes 1,10,60] [--paths]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  const bool outside =
      std::system("command -v wavtopvf pvftormd rmdtopvf pvftolin >/dev/null 2>&1") == 0;
  const fs::path dir = fs::temp_directory_path() / ("voi-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto p = [&dir](const char* name) { return quoted(dir / name); };
  std::printf("voi: %s; %d runs per figure: min median max, speed at the median, peak RSS\n",
              voi.c_str(), runs);
  if (!outside) std::printf("mgetty-pvftools is not installed: no outside figures\n");

  for (int m : minutes) {
    const double samples = m * 60.0 * 9600;
    {
      codec::SoundWriter w((dir / "in.wav").string());
      speech_like(static_cast<size_t>(samples), w);
      w.commit();
    }
    const std::string in = p("in.wav");
    std::printf("\n%d minute%s (%.0f samples, 16-bit mono WAV of %.1f MB)\n", m, m == 1 ? "" : "s",
                samples, fs::file_size(dir / "in.wav") / 1e6);

    // Encoding: the ceiling copies the input to a file of the output's size. The first job of
    // each list is the ceiling.
    std::system(("'" + voi + "' encode " + in + " " + p("ref.voi")).c_str());
    std::vector<Job> jobs;
    jobs.push_back(
        {"encode: plain copy (ceiling)",
         "head -c " + std::to_string(fs::file_size(dir / "ref.voi")) + " " + in + " > " + p("copy"),
         dir / "copy"});
    for (int bits : {2, 3, 4}) {
      const std::string cmd = "'" + voi + "' encode " + in + " " + p("out.voi") +
                              " --compression " + std::to_string(bits);
      const std::string b = std::to_string(bits);
      jobs.push_back({"encode " + b + "-bit: voi, all cores", cmd, dir / "out.voi"});
      jobs.push_back({"encode " + b + "-bit: voi, one core", cmd, dir / "out.voi", true});
      if (paths) {
        for (const char* path : {"one-pass", "lanes"}) {
          jobs.push_back({"encode " + b + "-bit: voi, path " + path, cmd, dir / "out.voi", false,
                          std::string("MERVO_CODEC_PATH=") + path});
        }
      }
      if (outside && bits == 3) {
        jobs.push_back({"encode 3-bit: outside converter",
                        "wavtopvf " + in + " 2>/dev/null | pvftormd ZyXEL_1496 3 > " +
                            p("out.rmd") + " 2>/dev/null",
                        dir / "out.rmd"});
      }
    }
    std::vector<Figure> f = measure(jobs, runs);
    for (size_t j = 0; j < jobs.size(); ++j) {
      print(jobs[j].what.c_str(), f[j], samples, j == 0 ? nullptr : &f[0]);
    }

    // Decoding: the ceiling copies a file of the WAV output's size.
    std::system(("'" + voi + "' decode " + p("ref.voi") + " " + p("ref.wav")).c_str());
    const std::string dec = "'" + voi + "' decode " + p("ref.voi") + " " + p("out.wav");
    jobs.clear();
    jobs.push_back(
        {"decode: plain copy (ceiling)", "cat " + p("ref.wav") + " > " + p("copy"), dir / "copy"});
    jobs.push_back({"decode 3-bit: voi, all cores", dec, dir / "out.wav"});
    jobs.push_back({"decode 3-bit: voi, one core", dec, dir / "out.wav", true});
    if (paths) {
      for (const char* path : {"one-pass", "lanes"}) {
        jobs.push_back({std::string("decode 3-bit: voi, path ") + path, dec, dir / "out.wav", false,
                        std::string("MERVO_CODEC_PATH=") + path});
      }
    }
    if (outside) {
      std::system(("wavtopvf " + in + " 2>/dev/null | pvftormd ZyXEL_1496 3 > " + p("ref.rmd") +
                   " 2>/dev/null")
                      .c_str());
      jobs.push_back(
          {"decode 3-bit: outside converter",
           "rmdtopvf " + p("ref.rmd") + " 2>/dev/null | pvftolin -W -S -I > " + p("out.raw"),
           dir / "out.raw"});
    }
    f = measure(jobs, runs);
    for (size_t j = 0; j < jobs.size(); ++j) {
      print(jobs[j].what.c_str(), f[j], samples, j == 0 ? nullptr : &f[0]);
    }
  }
  fs::remove_all(dir);
  return 0;
}
