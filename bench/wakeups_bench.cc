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
//     by the simulator's log;
//  5. a 60 s prompt played at the modem's pace at 2-, 3- and 4-bit: context switches per second
//     (voluntary and preempted together), beside vgetty playing the same voice data as its
//     greeting on the same simulator, run in turn with ours. Each playback's write and
//     queue query (TIOCOUTQ) goes through the simulator's write filter (one switch each,
//     which a serial port does not cost). Beside them the same engine on the unit tests'
//     fake serial port, a UART whose 4 KB queue drains at the voice rate on a virtual clock:
//     sleeps, writes and queue queries a second of voice. On a serial port only the sleeps
//     are switches; through the simulator all three are.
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
// before a change) while modemsim stays this build's, and so does the engine on the fake port,
// which is linked in.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "codec/adpcm.h"
#include "codec/sound_file.h"
#include "codec/voice_header.h"
#include "host/exit.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "sim/subprocess_posix.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"
#include "testkit/voice_fixture.h"
#include "voice/action_table.h"
#include "voice/modem_voice_engine.h"

namespace {

namespace fs = std::filesystem;

// dovuz.ini: COM2, AT+VSM=3, 5 s replies, no block limit.
constexpr char kIni[] = "1\r\n3\r\n5\r\n0\r\nAT+VSD=30,50|\r\n.\\\r\n.\\\r\n";

void usage(FILE* to) {
  std::fprintf(to,
               "usage: wakeups_bench [--runs N] [--bin DIR] [--vgetty] [--only WHAT] "
               "[--seconds S]\n"
               "Wake-ups and CPU of a recording at 3600 bytes/s, of a 30 s tone detection with\n"
               "a silent caller and with a modem that sends nothing, of pelk waiting for a ring\n"
               "(and vgetty beside it with --vgetty), and the time from a key to the stop\n"
               "request during a recording. Each figure over N runs (default 3): min, median,\n"
               "max. --bin DIR takes voiceop and pelk from DIR instead of " BIN_DIR
               ".\n"
               "--only record|detect|quiet|pelk|keys|play|fake runs one part. play: a prompt of S\n"
               "seconds (default 60) at 2-, 3- and 4-bit at the modem's pace, context switches\n"
               "a second, beside vgetty playing the same prompt when it is there (root), and\n"
               "sleeps, writes and queue queries a second on the fake serial port (fake: only\n"
               "those).\n"
               "Build voiceop, pelk and modemsim first.\n");
}

// --probe RESULT T1 T2 PROGRAM ARGS...: runs the program, samples its voluntary context
// switches and CPU time at T1 and T2 seconds after its start, and writes
// "switches cpu_seconds window_seconds involuntary_switches" for the window to RESULT (nothing when
// the program ended before T2). Returns the program's exit code.
struct Sample {
  long long switches = -1;     // voluntary
  long long involuntary = -1;  // preempted
  long long cpu_ns = -1;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.switches = std::atoll(line.c_str() + 24);
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      s.involuntary = std::atoll(line.c_str() + 27);
    }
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
                          << t2 - t1 << " " << b.involuntary - a.involuntary << "\n";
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
    double switches = 0, cpu = 0, seconds = 0, involuntary = 0;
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
    w.ok = static_cast<bool>(in >> w.switches >> w.cpu >> w.seconds >> w.involuntary);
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
  std::vector<std::string> vgetty_program(const std::string& greeting) {
    return benchtool::vgetty_program(dir / "vgetty", greeting);
  }
  static bool vgetty_there() { return benchtool::vgetty_there(); }

  // vgetty waiting for a ring on the same simulator. It takes some 5 s to set the modem up, so
  // the window starts later; it is asked to end after it.
  void vgetty() {
    if (!vgetty_there()) {
      std::printf("  vgetty: not measured (needs root, mgetty-voice and unshare)\n");
      return;
    }
    windows("vgetty waiting for a ring (window 10-25 s)", "# no call: no ring\n",
            vgetty_program(""), 10, 25, 40, -1, true, {}, true);
  }

  // The first time in the log at which a line holds `text` (-1: none).
  static double first_at(const std::string& log, const std::string& text) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return std::atof(line.c_str());
    }
    return -1;
  }
  // The last "played to byte" of playback 1 (-1: none).
  static double last_played(const std::string& log) {
    std::istringstream in(log);
    double t = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.find("playback 1 played to byte") != std::string::npos) t = std::atof(line.c_str());
    }
    return t;
  }

  // A prompt of `seconds` at `bits` per sample played at the modem's pace: our voice engine
  // (voiceop play, as mervo plays a prompt) and vgetty playing the same voice data as its
  // greeting after answering a call, run in turn (ours, the peer's, ours, ...). Context switches
  // per second, voluntary and preempted together, over a window inside the playback that the
  // simulator's log confirms.
  void playback(int bits, int seconds) {
    // The prompt: a speech-like signal, made into the peer's file by its own converter where
    // it is installed (its voice data are ours, behind a header of its own), else by our codec.
    std::vector<int16_t> sound(static_cast<size_t>(seconds) * 9600);
    for (size_t i = 0; i < sound.size(); ++i) {
      double envelope = 0.5 + 0.5 * std::sin(static_cast<double>(i) * 2 * M_PI * 3 / 9600);
      sound[i] = static_cast<int16_t>(envelope * (9000 * std::sin(static_cast<double>(i) * 0.13) +
                                                  4000 * std::sin(static_cast<double>(i) * 0.71)));
    }
    const fs::path wav = dir / "prompt.wav";
    codec::write_sound(wav.string(), sound);
    std::string data;
    const fs::path rmd = dir / "prompt.rmd";
    const bool converter =
        access("/usr/bin/wavtopvf", X_OK) == 0 && access("/usr/bin/pvftormd", X_OK) == 0 &&
        std::system(("wavtopvf '" + wav.string() + "' 2>/dev/null | pvftormd " + "ZyXEL_1496 " +
                     std::to_string(bits) + " >'" + rmd.string() + "' 2>/dev/null")
                        .c_str()) == 0;
    std::string peer_file;
    if (converter) {
      std::ifstream in(rmd, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      peer_file = ss.str();
      if (peer_file.size() > 32) data = peer_file.substr(32);
    }
    if (data.empty()) {
      std::vector<uint8_t> coded = codec::encode(sound, bits);
      data.assign(coded.begin(), coded.end());
    }
    const codec::VoiceFileHeader h = codec::make_voice_header(bits);
    std::ofstream(dir / "P.VOI", std::ios::binary) << std::string(h.begin(), h.end()) << data;
    const bool peer = vgetty_there() && !peer_file.empty();

    Stats ours, ours_cpu, theirs, theirs_cpu;
    const double t1 = 3, t2 = seconds - 3;
    // vgetty: the call comes 10 s after the start (it sets the modem up first), it answers
    // after two rings and plays the greeting from about 12.5 s on; the caller goes quiet after
    // the beep, so that the recording ends at once.
    const double v1 = 16, v2 = 12 + seconds - 4;
    for (int i = 0; i < runs; ++i) {
      Window w =
          run("pace auto\n", {bin + "/voiceop", "play", "P.VOI", "T.ACT"}, t1, t2, seconds + 30);
      if (w.ok && w.exit_code == 0 && first_at(w.log, "playback 1 begins") < t1 &&
          last_played(w.log) >= t2) {
        ours.add((w.switches + w.involuntary) / w.seconds);
        ours_cpu.add(w.cpu / w.seconds * 60 * 1000);
      } else {
        ++failures;
        std::fprintf(stderr, "playback %d-bit: run %d failed (exit %d)\n", bits, i + 1,
                     w.exit_code);
      }
      if (!peer) continue;
      w = run("pace auto\ncall after 10 rings 8 every 2\nrecord 1 -> event q\n",
              vgetty_program(peer_file), v1, v2, seconds + 40, {}, true);
      if (w.ok && first_at(w.log, "playback 1 begins") >= 0 &&
          first_at(w.log, "playback 1 begins") < v1 && last_played(w.log) >= v2) {
        theirs.add((w.switches + w.involuntary) / w.seconds);
        theirs_cpu.add(w.cpu / w.seconds * 60 * 1000);
      } else {
        ++failures;
        std::fprintf(stderr, "vgetty playing %d-bit: run %d failed (exit %d)\n", bits, i + 1,
                     w.exit_code);
      }
    }
    char what[120];
    std::snprintf(what, sizeof what, "playback %d s at %d-bit, ours (window %g-%g s)", seconds,
                  bits, t1, t2);
    std::printf("  %-52s switches per second %s\n", what, ours.line("%7.1f").c_str());
    std::printf("  %-52s CPU ms per minute   %s\n", "", ours_cpu.line("%7.1f").c_str());
    if (!peer) {
      std::printf(
          "  vgetty playing it: not measured (needs root, mgetty-voice, mgetty-pvftools "
          "and unshare)\n");
      return;
    }
    std::snprintf(what, sizeof what, "  vgetty playing the same (window %g-%g s)", v1, v2);
    std::printf("  %-52s switches per second %s\n", what, theirs.line("%7.1f").c_str());
    std::printf("  %-52s CPU ms per minute   %s\n", "", theirs_cpu.line("%7.1f").c_str());
  }

  // The same engine on the fake serial port: a prompt of about `seconds` at `bits`, run by
  // run a little longer so that the refills fall at other phases.
  void playback_on_fake_port(int bits, int seconds) {
    const int rate = bits * 1200;
    Stats sleeps, writes, queries, all;
    for (int i = 0; i < runs; ++i) {
      testkit::ScratchDir d("wakeups_fake");
      const size_t bytes = static_cast<size_t>(seconds * rate + 137 * i);
      d.write("V.VOI", testkit::header(static_cast<uint8_t>(bits - 1)) + testkit::filler(bytes));
      d.write("T.ACT", "1\r\n");
      testkit::FakeHost h(d.str());
      testkit::FakeSerialPort& port = h.port(1);
      port.drain(rate);
      modem::Settings s;
      modem::ModemLink link(h, modem::Echo::kInWaitfor);
      voice::ModemVoiceEngine engine(h, link, s);
      testkit::ModemPeer peer(h);
      voice::KeyInput keys;
      const testkit::Centis start = h.clk.t;
      try {
        engine.playvoice("V.VOI", "T.ACT", "2", keys);
      } catch (const host::ProgramExit& e) {
        ++failures;
        std::fprintf(stderr, "playback on the fake port ended with %d\n", e.code);
        continue;
      }
      const double voice_s = static_cast<double>(h.clk.t - start) / 100;
      sleeps.add(h.idles / voice_s);
      writes.add(port.write_some_calls / voice_s);
      queries.add(port.unsent_calls / voice_s);
      all.add((h.idles + port.write_some_calls + port.unsent_calls) / voice_s);
    }
    char what[120];
    std::snprintf(what, sizeof what, "  fake serial port, %d s at %d-bit: sleeps", seconds, bits);
    std::printf("  %-52s per second %s\n", what, sleeps.line("%7.1f").c_str());
    std::printf("  %-52s per second %s\n", "    writes", writes.line("%7.1f").c_str());
    std::printf("  %-52s per second %s\n", "    queue queries", queries.line("%7.1f").c_str());
    std::printf("  %-52s per second %s\n", "    all three (each a switch through modemsim)",
                all.line("%7.1f").c_str());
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

int bench(Bench& b, const std::string& only, bool vgetty, int play_seconds) {
  if (only != "fake" &&
      !benchtool::tools_built("wakeups_bench",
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
  if (want("play")) {
    for (int bits : {2, 3, 4}) {
      b.playback(bits, play_seconds);
      b.playback_on_fake_port(bits, play_seconds);
    }
  }
  if (only == "fake") {
    for (int bits : {2, 3, 4}) b.playback_on_fake_port(bits, play_seconds);
  }
  std::error_code ec;
  fs::remove_all(b.dir, ec);
  std::printf(
      "targets: recording at most 20 wake-ups a second, a key acted on within 60 ms, "
      "CPU not above the figures before; playback at most 20 switches a second\n");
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
  int play_seconds = 60;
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
    } else if (a == "--seconds" && i + 1 < argc) {
      play_seconds = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--vgetty") {
      vgetty = true;
    } else {
      usage(stderr);
      return 2;
    }
  }
  return bench(b, only, vgetty, play_seconds);
}
