// How often mervo-line wakes up, and how much CPU it uses, while it waits for a ring: the real
// mervo-line on a fresh installation against the simulated modem, which answers the init
// commands and then never rings. After the start has settled the bench reads the process's
// context switches (voluntary and not: every return from a blocking wait is one) and its CPU
// time from /proc, waits the measured span (60 s), reads them again, and stops the line with
// SIGTERM. The same is measured for pelk waiting for its ring in the same run: it sleeps to
// its time-out, so it too wakes 0 times in the span. Target for mervo-line: no wake-up at all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;

struct Sample {
  long switches = 0;  // voluntary + involuntary context switches
  double cpu_s = 0;   // user + system
};

bool sample(int pid, Sample* s) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string key;
  long v = 0, total = 0;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    in >> key >> v;
    if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") total += v;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  s->switches = total;
  s->cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

int child_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  in >> child;
  return child;
}

struct Figures {
  double wakeups_per_minute = -1;
  double cpu_ms_per_minute = -1;
};

// Runs `program args` under modemsim in `dir`, measures `seconds` of its wait after `settle`
// seconds, then ends it with SIGTERM.
Figures measure(const fs::path& dir, const std::vector<std::string>& program, int seconds,
                int settle) {
  std::vector<std::string> argv = {BIN_DIR "/modemsim",
                                   "--log",
                                   (dir / "sim.log").string(),
                                   "--timeout",
                                   std::to_string(settle + seconds + 30),
                                   (dir / "scenario.txt").string(),
                                   "--"};
  argv.insert(argv.end(), program.begin(), program.end());
  std::fflush(stdout);  // the child must not print what is buffered here a second time
  const pid_t sim = fork();
  if (sim == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::freopen("/dev/null", "r", stdin);
    std::freopen((dir / "out.txt").c_str(), "w", stdout);
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  Figures f;
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const int pid = child_of(sim);
  // The process measured is the program itself, not something modemsim started on the way.
  std::string comm;
  std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
  const std::string name = fs::path(program[0]).filename().string();
  Sample a, b;
  if (pid > 0 && name.compare(0, comm.size(), comm) == 0 && sample(pid, &a)) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (sample(pid, &b)) {
      const double minutes = seconds / 60.0;
      f.wakeups_per_minute = static_cast<double>(b.switches - a.switches) / minutes;
      f.cpu_ms_per_minute = 1000.0 * (b.cpu_s - a.cpu_s) / minutes;
    }
    kill(pid, SIGTERM);
  }
  int status = 0;
  waitpid(sim, &status, 0);
  return f;
}

int bench(int runs, int seconds) {
  if (!benchtool::tools_built("line_wait_bench", {BIN_DIR "/mervo-line", BIN_DIR "/mervo-init",
                                                  BIN_DIR "/pelk", BIN_DIR "/modemsim"})) {
    return 2;
  }
  std::string tmpl = benchtool::scratch_dir("line_wait_bench", "linebench");
  if (tmpl.empty()) return 2;
  const fs::path dir = tmpl;
  const std::string init =
      std::string(BIN_DIR "/mervo-init '") + (dir / "inst").string() + "' --password 42 >/dev/null";
  if (std::system(init.c_str()) != 0) {
    std::fprintf(stderr, "line_wait_bench: mervo-init failed\n");
    return 2;
  }
  fs::create_directories(dir / "lock");
  std::ofstream(dir / "inst" / "mervo.toml")
      << "[line]\nlock_dir = \"" << (dir / "lock").string() << "\"\n";
  std::ofstream(dir / "scenario.txt") << "# OK to every init command (built in), never a ring\n";
  // pelk waits for its ring for longer than the measured span.
  std::ofstream(dir / "PELK3.INI", std::ios::binary)
      << "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n"
      << seconds + 60 << "\r\n";

  std::vector<double> line_wake, line_cpu, pelk_wake, pelk_cpu;
  std::printf("%-4s %-11s %16s %16s\n", "run", "program", "wake-ups/min", "CPU ms/min");
  for (int i = 1; i <= runs; ++i) {
    const Figures l =
        measure(dir, {BIN_DIR "/mervo-line", "COM2", (dir / "inst").string()}, seconds, 3);
    const Figures p = measure(dir, {BIN_DIR "/pelk"}, seconds, 3);
    std::printf("%-4d %-11s %16.1f %16.2f\n", i, "mervo-line", l.wakeups_per_minute,
                l.cpu_ms_per_minute);
    std::printf("%-4d %-11s %16.1f %16.2f\n", i, "pelk", p.wakeups_per_minute, p.cpu_ms_per_minute);
    if (l.wakeups_per_minute < 0 || p.wakeups_per_minute < 0) {
      std::fprintf(stderr, "line_wait_bench: a run could not be measured (see %s)\n", dir.c_str());
      return 1;
    }
    line_wake.push_back(l.wakeups_per_minute);
    line_cpu.push_back(l.cpu_ms_per_minute);
    pelk_wake.push_back(p.wakeups_per_minute);
    pelk_cpu.push_back(p.cpu_ms_per_minute);
  }
  auto show = [](const char* what, const std::vector<double>& v) {
    const benchtool::Spread s = benchtool::spread(v);
    std::printf("%-28s min %8.2f  median %8.2f  max %8.2f\n", what, s.min, s.median, s.max);
  };
  std::printf("\nwaiting %d s for a ring, %d runs:\n", seconds, runs);
  show("mervo-line wake-ups/min", line_wake);
  show("mervo-line CPU ms/min", line_cpu);
  show("pelk wake-ups/min", pelk_wake);
  show("pelk CPU ms/min", pelk_cpu);
  std::printf("target: mervo-line wakes up 0 times a minute while no ring comes\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: line_wait_bench [--runs N] [--seconds S]\n"
          "Measures the wake-ups and CPU time of " BIN_DIR
          "/mervo-line (and of pelk, for comparison)\n"
          "while each waits S seconds (default 60) for a ring from the simulated modem that\n"
          "never comes; N runs (default 3), with minimum, median and maximum.\n");
      return 0;
    }
    if ((std::strcmp(argv[i], "--runs") == 0 || std::strcmp(argv[i], "--seconds") == 0) &&
        i + 1 < argc) {
      int& v = argv[i][2] == 'r' ? runs : seconds;
      v = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    std::fprintf(stderr, "usage: line_wait_bench [--runs N] [--seconds S]\n");
    return 2;
  }
  return bench(runs, seconds);
}
