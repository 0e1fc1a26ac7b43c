// How much CPU pelk uses while it waits: the real pelk against the simulated modem, waiting
// 10 s for a "RING" that never comes (the modem answers the init commands with OK and then
// stays silent), so that the run is almost all waiting. Prints pelk's CPU time (user and
// system, from wait4 of the pelk process itself) as a share of the run's wall time. A loop that
// polled without blocking would show close to 100 %; the target is under 1 %.
//
// The bench runs modemsim, and modemsim runs this same binary in its --wrap mode, which
// starts pelk, waits for it with wait4 and writes its resource usage to a file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "sim/subprocess_posix.h"

namespace {

namespace fs = std::filesystem;

constexpr char kIni[] = "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n10\r\n";

void usage(FILE* to) {
  std::fprintf(to,
               "usage: pelk_wait_bench [--runs N]\n"
               "Runs " BIN_DIR "/pelk against " BIN_DIR
               "/modemsim while it waits 10 s for a\n"
               "ring that never comes, and prints pelk's CPU time as a share of wall time.\n"
               "Build the targets pelk and modemsim first.\n");
}

int bench(int runs) {
  if (!benchtool::tools_built("pelk_wait_bench", {BIN_DIR "/pelk", BIN_DIR "/modemsim"})) return 2;
  std::string tmpl = benchtool::scratch_dir("pelk_wait_bench", "pelkbench");
  if (tmpl.empty()) return 2;
  const fs::path dir = tmpl;
  std::ofstream(dir / "PELK3.INI", std::ios::binary) << kIni;
  std::ofstream(dir / "scenario.txt") << "# OK to every init command (built in), never a ring\n";
  const std::string result = (dir / "cpu.txt").string();

  std::printf("%-5s %10s %10s %10s %8s %6s\n", "run", "wall s", "user s", "system s", "cpu %",
              "exit");
  int failures = 0;
  for (int i = 1; i <= runs; ++i) {
    sim::SubprocessSpec spec;
    spec.cwd = dir.string();
    spec.argv = {BIN_DIR "/modemsim",
                 "--log",
                 (dir / "sim.log").string(),
                 "--timeout",
                 "30",
                 (dir / "scenario.txt").string(),
                 "--",
                 benchtool::self(),
                 "--wrap",
                 result,
                 BIN_DIR "/pelk"};
    spec.time_limit_ms = 40000;
    sim::SubprocessResult r = sim::run_subprocess(spec);
    double user = -1, system = -1;
    std::ifstream(result) >> user >> system;
    const double share = r.seconds > 0 ? 100.0 * (user + system) / r.seconds : 0;
    std::printf("%-5d %10.3f %10.3f %10.3f %8.3f %6d\n", i, r.seconds, user, system, share,
                r.exit_code);
    if (r.exit_code != 50 || user < 0) {
      ++failures;
      std::fprintf(stderr, "unexpected run (pelk should end with 50):\n%s%s\n", r.out.c_str(),
                   r.err.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("target: under 1 %% of wall time while waiting\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--wrap") == 0) return benchtool::wrap(argv);
  int runs = 1;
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
