// How much CPU pelk uses while it waits, beside vgetty waiting for a ring in the same run: the
// real pelk against the simulated modem, waiting 20 s for a "RING" that never comes (the modem
// answers the init commands with OK and then stays silent), so that the run is almost all
// waiting; and Debian's vgetty (mgetty-voice, a black box, root only) on the same simulator for
// the same 20 s, its modem set-up included, run in turn with pelk. Prints for each its CPU
// time (user and system, from wait4 of the process itself and what it waited for) as a share
// of the run's wall time and its context switches per minute, over several runs as minimum,
// median and maximum. A loop that polled without blocking would show close to 100 %; the target
// is under 1 %.
//
// The bench runs modemsim, and modemsim runs this same binary in its --wrap mode, which
// starts the program, waits for it with wait4 and writes its resource usage to a file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "sim/subprocess_posix.h"

namespace {

namespace fs = std::filesystem;

constexpr char kIni[] = "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n20\r\n";
constexpr int kWaitSeconds = 20;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: pelk_wait_bench [--runs N]\n"
               "Runs " BIN_DIR "/pelk against " BIN_DIR
               "/modemsim while it waits 20 s for a\n"
               "ring that never comes, and vgetty on the same simulator for as long (when it\n"
               "is installed and the bench runs as root), in turn, N times (default 3); prints\n"
               "each one's CPU time as a share of wall time and its context switches per\n"
               "minute: min / median / max. Build the targets pelk and modemsim first.\n");
}

struct Figures {
  std::vector<double> cpu_share, switches_per_minute;
};

void show(const char* what, const Figures& f) {
  if (f.cpu_share.empty()) {
    std::printf("  %-34s (no run succeeded)\n", what);
    return;
  }
  benchtool::Spread c = benchtool::spread(f.cpu_share);
  benchtool::Spread w = benchtool::spread(f.switches_per_minute);
  std::printf("  %-34s CPU %% of wall %7.3f / %7.3f / %7.3f   switches/min %7.1f / %7.1f / %7.1f\n",
              what, c.min, c.median, c.max, w.min, w.median, w.max);
}

int bench(int runs) {
  if (!benchtool::tools_built("pelk_wait_bench", {BIN_DIR "/pelk", BIN_DIR "/modemsim"})) return 2;
  std::string tmpl = benchtool::scratch_dir("pelk_wait_bench", "pelkbench");
  if (tmpl.empty()) return 2;
  const fs::path dir = tmpl;
  std::ofstream(dir / "PELK3.INI", std::ios::binary) << kIni;
  std::ofstream(dir / "scenario.txt") << "# OK to every init command (built in), never a ring\n";
  const std::string result = (dir / "cpu.txt").string();
  const bool peer = benchtool::vgetty_there();

  // One run under modemsim; false when it did not end as `expect_exit` says (-1: any).
  auto run = [&](const std::vector<std::string>& program, int expect_exit, Figures* f,
                 const char* what, int i) {
    sim::SubprocessSpec spec;
    spec.cwd = dir.string();
    spec.argv = {BIN_DIR "/modemsim",
                 "--log",
                 (dir / "sim.log").string(),
                 "--timeout",
                 "60",
                 (dir / "scenario.txt").string(),
                 "--",
                 benchtool::self(),
                 "--wrap",
                 result};
    spec.argv.insert(spec.argv.end(), program.begin(), program.end());
    spec.time_limit_ms = 70000;
    std::filesystem::remove(result);
    sim::SubprocessResult r = sim::run_subprocess(spec);
    double user = -1, system = -1, wall = -1, switches = -1;
    std::ifstream(result) >> user >> system >> wall >> switches;
    if (user < 0 || wall <= 0 || switches < 0 || (expect_exit >= 0 && r.exit_code != expect_exit)) {
      std::fprintf(stderr, "%s: run %d unexpected (exit %d):\n%s%s\n", what, i, r.exit_code,
                   r.out.c_str(), r.err.c_str());
      return false;
    }
    f->cpu_share.push_back(100.0 * (user + system) / wall);
    f->switches_per_minute.push_back(switches / wall * 60);
    std::printf("  run %d %-28s wall %6.2f s  user %6.3f s  system %6.3f s  switches %5.0f\n", i,
                what, wall, user, system, switches);
    return true;
  };

  Figures pelk, vgetty;
  int failures = 0;
  for (int i = 1; i <= runs; ++i) {
    if (!run({BIN_DIR "/pelk"}, 50, &pelk, "pelk", i)) ++failures;
    if (peer &&
        !run(benchtool::vgetty_program(dir / "vgetty", "", kWaitSeconds), -1, &vgetty, "vgetty", i))
      ++failures;
  }
  std::printf("min / median / max over %d runs (each the whole run, the modem's set-up included)\n",
              runs);
  show("pelk waiting for a ring", pelk);
  if (peer) {
    show("vgetty waiting for a ring", vgetty);
  } else {
    std::printf("  vgetty: not measured (needs root, mgetty-voice and unshare)\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("target: under 1 %% of wall time while waiting\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--wrap") == 0) return benchtool::wrap(argv);
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs < 1) runs = 1;
      continue;
    }
    usage(stderr);
    return 2;
  }
  return bench(runs);
}
