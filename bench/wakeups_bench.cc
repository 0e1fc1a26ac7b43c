// How often the programs wake while they wait or receive, and what it costs: the real programs
// against the simulated modem on a pseudo-terminal.
//
// Figures, each over several runs (minimum, median, maximum):
//  1. a recording at 3600 bytes/s (AT+VSM=3, paced): wake-ups per second and CPU per minute;
//  2. a 30 s tone detection with a silent caller (the modem streams silence at 3600 bytes/s):
//     wake-ups per minute and CPU per minute; the same with a modem that sends nothing;
//  3. pelk waiting for a ring that never comes: wake-ups per minute and CPU per minute, beside
//     vgetty (Debian's mgetty-voice, run as a black box) waiting on the same simulator when it
//     is installed and --vgetty is given;
//  4. key to action during a recording: from the caller's key (DLE and the digit in the stream)
//     and from the operator's key "e" at the console, to the modem receiving our stop request,
//     by the simulator's log.
//
// A wake-up is a voluntary context switch of the program: each time it blocks and is woken
// (a poll that returns, a read that waited, a signal that ends a sleep). They are counted from
// /proc/PID/status over a window in the middle of the wait, so start-up and the end do not
// count; the CPU over the same window comes from /proc/PID/schedstat (nanoseconds on the CPU).
// The bench runs modemsim, which runs this same binary in its --probe mode: it starts the
// program, samples it at the two moments of the window and writes the differences to a file.
//
// modemsim answers every write() of the program to a descriptor of 3 and up through its write
// filter (sim/host_writes_posix.h), the recording's file among them: at 3600 bytes/s that is one
// switch more for each 1024-byte block, about 3.5 a second, which a real serial line does not
// cost; the figures include it.
//
// --bin DIR takes mervo's voiceop and pelk from another build (an older one, for figures
// before a change) while modemsim stays this build's.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "sim/subprocess_posix.h"

namespace {

namespace fs = std::filesystem;

// dovuz.ini: COM2, AT+VSM=3, 5 s replies, no block limit.
constexpr char kIni[] = "1\r\n3\r\n5\r\n0\r\nAT+VSD=30,50|\r\n.\\\r\n.\\\r\n";

void usage(FILE* to) {
  std::fprintf(to,
               "usage: wakeups_bench [--runs N] [--bin DIR] [--vgetty] [--only WHAT]\n"
               "Wake-ups and CPU of a recording at 3600 bytes/s, of a 30 s tone detection with\n"
               "a silent caller and with a modem that sends nothing, of pelk waiting for a ring\n"
               "(and vgetty beside it with --vgetty), and the time from a key to the stop\n"
               "request during a recording. Each figure over N runs (default 3): min, median,\n"
               "max. --bin DIR takes voiceop and pelk from DIR instead of " BIN_DIR
               ".\n"
               "--only record|detect|quiet|pelk|keys runs one part. Build voiceop, pelk and\n"
               "modemsim first.\n");
}

// --probe RESULT T1 T2 PROGRAM ARGS...: runs the program, samples its voluntary context
// switches and CPU time at T1 and T2 seconds after its start, and writes
// "switches cpu_seconds window_seconds" for the window to RESULT (nothing when the program
// ended before T2). Returns the program's exit code.
struct Sample {
  long long switches = -1;
  long long cpu_ns = -1;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.switches = std::atoll(line.c_str() + 24);
  }
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  sched >> s.cpu_ns;
  return s;
}

// --probe-stop: the same, and the program is asked to end (SIGTERM) after T2, for one that
// would wait on (vgetty waiting for a ring).
int probe(int argc, char** argv) {
  if (argc < 6) return 127;
  const bool stop = std::strcmp(argv[1], "--probe-stop") == 0;
  const char* result = argv[2];
  const double t1 = std::atof(argv[3]), t2 = std::atof(argv[4]);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    execv(argv[5], argv + 5);
    _exit(127);
  }
  auto at = [&](double s) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(s));
  };
  at(t1);
  Sample a = sample(child);
  at(t2);
  Sample b = sample(child);
  if (a.switches >= 0 && b.switches >= 0 && b.cpu_ns >= 0) {
    std::ofstream(result) << b.switches - a.switches << " " << (b.cpu_ns - a.cpu_ns) / 1e9 << " "
                          << t2 - t1 << "\n";
  }
  if (stop) kill(child, SIGTERM);
  int status = 0;
  if (waitpid(child, &status, 0) < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::string line(const char* fmt) const {
    if (v.empty()) return "(no run succeeded)";
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    double median = s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    char buf[160];
    std::string f = std::string(fmt) + " / " + fmt + " / " + fmt;
    std::snprintf(buf, sizeof buf, f.c_str(), s.front(), median, s.back());
    return buf;
  }
};

struct Bench {
  fs::path dir;
  std::string bin = BIN_DIR;
  int runs = 3;
  int failures = 0;

  struct Window {
    bool ok = false;
    double switches = 0, cpu = 0, seconds = 0;
    int exit_code = -1;
    std::string log;
  };

  // Runs PROGRAM ARGS under modemsim with the scenario, probing the window [t1, t2].
  Window run(const std::string& scenario, std::vector<std::string> program, double t1, double t2,
             int limit_s, const std::vector<std::string>& sim_extra = {}, bool stop = false) {
    std::ofstream(dir / "scenario.txt") << scenario;
    const std::string result = (dir / "probe.txt").string();
    fs::remove(result);
    sim::SubprocessSpec spec;
    spec.cwd = dir.string();
    spec.argv = {BIN_DIR "/modemsim", "--log", (dir / "sim.log").string(), "--timeout",
                 std::to_string(limit_s)};
    spec.argv.insert(spec.argv.end(), sim_extra.begin(), sim_extra.end());
    spec.argv.push_back((dir / "scenario.txt").string());
    spec.argv.push_back("--");
    for (std::string s : {benchtool::self(), std::string(stop ? "--probe-stop" : "--probe"), result,
                          std::to_string(t1), std::to_string(t2)}) {
      spec.argv.push_back(s);
    }
    spec.argv.insert(spec.argv.end(), program.begin(), program.end());
    spec.time_limit_ms = (limit_s + 10) * 1000;
    sim::SubprocessResult r = sim::run_subprocess(spec);
    Window w;
    w.exit_code = r.exit_code;
    std::ifstream in(result);
    w.ok = static_cast<bool>(in >> w.switches >> w.cpu >> w.seconds);
    std::ifstream logf(dir / "sim.log");
    std::stringstream ss;
    ss << logf.rdbuf();
    w.log = ss.str();
    return w;
  }

  void report(const char* what, const Stats& wake, const char* unit, const Stats& cpu) {
    std::printf("  %-44s wake-ups %s %s\n", what, unit, wake.line("%8.1f").c_str());
    std::printf("  %-44s CPU ms per minute    %s\n", "", cpu.line("%8.1f").c_str());
  }

  // Wake-ups per second (or minute) and CPU ms per minute of a window, over the runs.
  void windows(const char* what, const std::string& scenario,
               const std::vector<std::string>& program, double t1, double t2, int limit_s,
               int expect_exit, bool per_minute, const std::vector<std::string>& sim_extra = {},
               bool stop = false) {
    Stats wake, cpu;
    for (int i = 0; i < runs; ++i) {
      Window w = run(scenario, program, t1, t2, limit_s, sim_extra, stop);
      if (!w.ok || (expect_exit >= 0 && w.exit_code != expect_exit)) {
        ++failures;
        std::fprintf(stderr, "%s: run %d failed (exit %d)\n", what, i + 1, w.exit_code);
        continue;
      }
      wake.add(w.switches / w.seconds * (per_minute ? 60 : 1));
      cpu.add(w.cpu / w.seconds * 60 * 1000);
    }
    report(what, wake, per_minute ? "per minute" : "per second", cpu);
  }

  // Seconds from the first log line that holds `cause` to the next one that holds `effect`.
  static double latency(const std::string& log, const std::string& cause,
                        const std::string& effect) {
    std::istringstream in(log);
    std::string line;
    double t0 = -1;
    while (std::getline(in, line)) {
      double t = std::atof(line.c_str());
      if (t0 < 0 && line.find(cause) != std::string::npos) {
        t0 = t;
      } else if (t0 >= 0 && line.find(effect) != std::string::npos) {
        return t - t0;
      }
    }
    return -1;
  }

  // vgetty (Debian's mgetty-voice, a black box) waiting for a ring on the same simulator: as
  // the end-to-end test runs it, in a mount namespace of its own with scratch directories over
  // /etc/mgetty, its spool, log and lock directories and the login records (root only). It takes
  // some 5 s to set the modem up, so the window starts later; it is asked to end after it.
  void vgetty() {
    if (geteuid() != 0 || access("/usr/sbin/vgetty", X_OK) != 0 ||
        access("/usr/bin/unshare", X_OK) != 0) {
      std::printf("  vgetty: not measured (needs root, mgetty-voice and unshare)\n");
      return;
    }
    const fs::path v = dir / "vgetty";
    const char* mounts[][2] = {{"etc", "/etc/mgetty"},
                               {"spool", "/var/spool/voice"},
                               {"log", "/var/log/mgetty"},
                               {"lock", "/run/lock"}};
    std::string script = "set -e; ";
    for (auto& m : mounts) {
      fs::create_directories(v / m[0]);
      script += "mount --bind '" + (v / m[0]).string() + "' '" + m[1] + "'; ";
    }
    fs::create_directories(v / "spool/messages");
    fs::create_directories(v / "spool/incoming");
    std::ofstream(v / "etc/voice.conf")
        << "voice_log_level 1\nvoice_dir /var/spool/voice\nreceive_dir incoming\n"
           "message_dir messages\nmessage_list Index\nrings 2\nanswer_mode voice\n"
           "port_timeout 10\n";
    std::ofstream(v / "etc/mgetty.config") << "speed 38400\n";
    std::ofstream(v / "login-records");
    for (const char* rec : {"/run/utmp", "/var/log/wtmp", "/var/log/btmp"}) {
      script += std::string("if [ -f ") + rec + " ]; then mount --bind '" +
                (v / "login-records").string() + "' " + rec + "; fi; ";
    }
    script += "exec /usr/sbin/vgetty \"${COM2#/dev/}\"";
    windows("vgetty waiting for a ring (window 10-25 s)", "# no call: no ring\n",
            {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, 10, 25,
            40, -1, true, {}, true);
  }

  void keys() {
    // Keys at different phases against the gathering window: 2.000, 2.013, 2.027 ... s.
    Stats dtmf, local;
    for (int i = 0; i < runs * 3; ++i) {
      const double at = 2.0 + 0.0137 * i;
      char sc[200];
      std::snprintf(sc, sizeof sc, "pace auto\nrecord 1 -> silence %.4f; press 5; silence 5\n", at);
      Window w = run(sc, {bin + "/voiceop", "record", "M.VOI", "K.ACT"}, 0.5, 1, 20);
      double d = latency(w.log, "caller presses", "during receive");
      if (w.exit_code == 0 && d >= 0) {
        dtmf.add(d * 1000);
      } else {
        ++failures;
      }
      std::snprintf(sc, sizeof sc, "pace auto\nrecord 1 -> silence %.4f; key e; silence 5\n", at);
      w = run(sc, {bin + "/voiceop", "record", "M.VOI", "K.ACT"}, 0.5, 1, 20);
      d = latency(w.log, "operator types", "during receive");
      if (w.exit_code == 0 && d >= 0) {
        local.add(d * 1000);
      } else {
        ++failures;
      }
    }
    std::printf("  %-44s ms        %s\n", "caller's key (DLE 5) to the stop request",
                dtmf.line("%8.1f").c_str());
    std::printf("  %-44s ms        %s\n", "operator's key e to the stop request",
                local.line("%8.1f").c_str());
  }
};

int bench(Bench& b, const std::string& only, bool vgetty) {
  if (!benchtool::tools_built("wakeups_bench",
                              {b.bin + "/voiceop", b.bin + "/pelk", BIN_DIR "/modemsim"})) {
    return 2;
  }
  std::string tmpl = benchtool::scratch_dir("wakeups_bench", "wakebench");
  if (tmpl.empty()) return 2;
  b.dir = tmpl;
  std::ofstream(b.dir / "dovuz.ini", std::ios::binary) << kIni;
  std::ofstream(b.dir / "T.ACT", std::ios::binary) << "1\r\n";
  std::ofstream(b.dir / "K.ACT", std::ios::binary) << "1\r\n5t\r\n";
  // pelk: the ring wait of 20 s; the modem answers the init commands and stays silent.
  std::ofstream(b.dir / "PELK3.INI", std::ios::binary)
      << "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n20\r\n";
  const std::string voiceop = b.bin + "/voiceop";
  auto want = [&](const char* part) { return only.empty() || only == part; };

  std::printf("programs from %s, %d runs each; min / median / max\n", b.bin.c_str(), b.runs);
  if (want("record")) {
    b.windows("recording at 3600 bytes/s (window 3-18 s)",
              "pace auto\nrecord 1 -> silence 20; end\n", {voiceop, "record", "M.VOI", "T.ACT"}, 3,
              18, 40, 0, false);
  }
  if (want("detect")) {
    b.windows("detection 30 s, caller silent (window 3-28 s)",
              "pace auto\nrecord 1 -> silence 60\n", {voiceop, "detect", "T.ACT", "30"}, 3, 28, 60,
              0, true);
  }
  if (want("quiet")) {
    b.windows("detection 30 s, modem sends nothing (3-28 s)", "pace auto\nrecord 1 ->\n",
              {voiceop, "detect", "T.ACT", "30"}, 3, 28, 60, 0, true);
  }
  if (want("pelk")) {
    b.windows("pelk waiting 20 s for a ring (window 3-18 s)", "# OK to every command\n",
              {b.bin + "/pelk"}, 3, 18, 40, 50, true);
    if (vgetty) b.vgetty();
  }
  if (want("keys")) b.keys();
  std::error_code ec;
  fs::remove_all(b.dir, ec);
  std::printf(
      "targets: recording at most 20 wake-ups a second, a key acted on within 60 ms, "
      "CPU not above the figures before\n");
  return b.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 &&
      (std::strcmp(argv[1], "--probe") == 0 || std::strcmp(argv[1], "--probe-stop") == 0))
    return probe(argc, argv);
  Bench b;
  std::string only;
  bool vgetty = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--runs" && i + 1 < argc) {
      b.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--bin" && i + 1 < argc) {
      b.bin = fs::absolute(argv[++i]).string();
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--vgetty") {
      vgetty = true;
    } else {
      usage(stderr);
      return 2;
    }
  }
  return bench(b, only, vgetty);
}
