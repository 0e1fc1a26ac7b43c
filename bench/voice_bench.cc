// The voice engine on the real host: voiceop against the simulated modem on a pseudo-terminal.
//
// Prints, each with a reference measured in the same run:
//  1. playback and recording of a 1 MiB voice file with the simulator unpaced, in bytes per
//     second, against a plain byte pump through the same simulator and pty (the pump moves the
//     bytes one at a time as well, but looks at nothing in between: no key drain, no console,
//     no file), and the CPU per byte sent split into the write, the look at the port and the
//     look at the console;
//  2. CPU time per minute of voice at a paced 4800 bytes/s (target: under 1 % of one core);
//  3. CPU while detecttones waits 10 s with no data (target: under 1 % of wall time);
//  4. bytes that still reached the modem after it sent the completing key of a playback: they
//     were in the pty or on their way when the key went out; by construction the engine writes
//     no byte after it has read the key.
//
// The bench runs modemsim, which runs this binary in its --wrap mode: it starts the program,
// waits for it with wait4 and writes its CPU and wall time to a file. The pumps are this binary
// too (--pump-play, --pump-record), on the same host layer as voiceop.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/exit.h"
#include "host/posix_host.h"
#include "modem/modem_link.h"
#include "sim/subprocess_posix.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
constexpr char kDle = 0x10;
constexpr char kEtx = 0x03;
// dovuz.ini: COM2, AT+VSM=3, 30 s replies, no block limit.
constexpr char kIni[] = "1\r\n3\r\n30\r\n0\r\nAT+VSD=30,50|\r\n.\\\r\n.\\\r\n";

void usage(FILE* to) {
  std::fprintf(to,
               "usage: voice_bench [--seconds N]\n"
               "Runs " BIN_DIR "/voiceop against " BIN_DIR
               "/modemsim: playback and recording of\n"
               "1 MiB unpaced against a plain byte pump, CPU per minute of voice paced at 4800\n"
               "bytes/s (N seconds of voice, default 20), CPU of a 10 s tone detection with no\n"
               "data, and the bytes that reached the modem after its key. Build the targets\n"
               "voiceop and modemsim first.\n");
}

struct Usage {
  double user = -1, system = -1, wall = -1;
  int exit_code = -1;
  double cpu() const { return user + system; }
};

// The reference pumps: voice transmit or receive through the same host layer, one byte at a
// time, with nothing looked at in between.
// `checks` during the transmit pump: 0 none, 1 portready after each byte, 2 portready and the
// console after each byte (what playback does, without acting on anything it finds).
int pump(bool play, size_t n, int checks) {
  std::unique_ptr<host::Host> h = host::make_posix_host();
  try {
    modem::ModemLink link(*h, modem::Echo::kInWaitfor);
    const int16_t port = 1;
    link.portinit(port);
    link.sendcmd(port, "AT+FCLASS=8|");
    link.waitfor(port, "OK", 30);
    link.sendcmd(port, "AT+VSM=3|");
    link.waitfor(port, "OK", 30);
    if (play) {
      link.sendcmd(port, "AT+VTX|");
      link.waitfor(port, "CONNECT\r\n", 30);
      link.portflow(port, 9);
      for (size_t i = 0; i < n; ++i) {
        link.portwrite(port, static_cast<uint8_t>('A' + i % 23));
        if (checks >= 1) {
          while (link.portready(port)) link.portread(port);
        }
        if (checks >= 2 && h->console().key_pressed()) h->console().read_key();
      }
      link.sendcmd(port, std::string{kDle, kEtx});
    } else {
      link.sendcmd(port, "AT+VRX|");
      link.waitfor(port, "CONNECT\r\n", 30);
      link.portflow(port, 8);
      host::SerialPort* serial = &h->serial(port);
      bool after_dle = false;
      for (;;) {
        if (!link.portready(port)) {
          h->idle({.port = serial});
          continue;
        }
        link.portread(port);
        if (after_dle && link.lastchar == kEtx) break;
        after_dle = !after_dle && link.lastchar == kDle;
      }
    }
    link.waitfor(port, "VCON", 30);
    host::exit_program(0);
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
}

class Bench {
 public:
  explicit Bench(fs::path dir) : dir_(std::move(dir)) {}

  // Runs `program args` under modemsim with the scenario; returns the program's usage.
  Usage run(const std::string& scenario, std::vector<std::string> program) {
    std::ofstream(dir_ / "scenario.txt") << scenario;
    const std::string result = (dir_ / "usage.txt").string();
    fs::remove(result);
    sim::SubprocessSpec spec;
    spec.cwd = dir_.string();
    spec.argv = {BIN_DIR "/modemsim",
                 "--timeout",
                 "300",
                 "--save-playback",
                 dir_.string(),
                 (dir_ / "scenario.txt").string(),
                 "--",
                 benchtool::self(),
                 "--wrap",
                 result};
    for (auto& a : program) spec.argv.push_back(a);
    spec.time_limit_ms = 320000;
    sim::SubprocessResult r = sim::run_subprocess(spec);
    Usage u;
    std::ifstream(result) >> u.user >> u.system >> u.wall;
    u.exit_code = r.exit_code;
    if (r.exit_code != 0 || u.user < 0) {
      std::fprintf(stderr, "voice_bench: a run failed (exit %d):\n%s\n%s\n", r.exit_code,
                   r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0).c_str(),
                   r.err.c_str());
      ++failures;
    }
    return u;
  }
  Usage voiceop(const std::string& scenario, std::vector<std::string> args) {
    args.insert(args.begin(), BIN_DIR "/voiceop");
    return run(scenario, std::move(args));
  }
  size_t played() const {
    std::error_code ec;
    auto n = fs::file_size(dir_ / "play-001.raw", ec);
    return ec ? 0 : static_cast<size_t>(n);
  }
  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }

  int failures = 0;

 private:
  fs::path dir_;
};

std::string header() {
  return std::string{'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
}

// Voice-like bytes: every value, 10h included (about 1 in 256 goes out doubled).
std::string voice_data(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void row(const char* what, size_t bytes, const Usage& u) {
  std::printf("%-34s %9zu %8.3f %12.0f %8.3f %7.1f\n", what, bytes, u.wall,
              u.wall > 0 ? bytes / u.wall : 0, u.cpu(), u.wall > 0 ? 100 * u.cpu() / u.wall : 0);
}

int bench(int seconds) {
  for (const char* tool : {BIN_DIR "/voiceop", BIN_DIR "/modemsim"}) {
    if (access(tool, X_OK) != 0) {
      std::fprintf(stderr, "voice_bench: %s is missing; build it first\n", tool);
      return 2;
    }
  }
  std::string tmpl = (fs::temp_directory_path() / "voicebench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("voice_bench: mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  Bench b(dir);
  b.write("dovuz.ini", kIni);
  b.write("N.ACT", "1\r\n");
  b.write("K.ACT", "1\r\n5t\r\n");
  const std::string big = voice_data(kMiB);
  b.write("BIG.VOI", header() + big);
  const size_t paced = static_cast<size_t>(seconds) * 4800;
  b.write("PACED.VOI", header() + voice_data(paced));

  std::printf("%-34s %9s %8s %12s %8s %7s\n", "run", "bytes", "wall s", "bytes/s", "cpu s",
              "cpu %");
  // 1. Throughput, unpaced.
  Usage pump_play = b.run("", {benchtool::self(), "--pump-play", std::to_string(kMiB), "0"});
  row("pump: 1 MiB out, byte by byte", kMiB, pump_play);
  Usage pump_ready = b.run("", {benchtool::self(), "--pump-play", std::to_string(kMiB), "1"});
  row("  + portready after each byte", kMiB, pump_ready);
  Usage pump_keys = b.run("", {benchtool::self(), "--pump-play", std::to_string(kMiB), "2"});
  row("  + portready and console", kMiB, pump_keys);
  Usage play = b.voiceop("", {"play", "BIG.VOI", "N.ACT"});
  row("playvoice 1 MiB", kMiB, play);
  Usage pump_rec =
      b.run("record 1 -> say file BIG.VOI; end\n", {benchtool::self(), "--pump-record"});
  row("pump: 1 MiB in", kMiB, pump_rec);
  Usage rec = b.voiceop("record 1 -> say file BIG.VOI; end\n", {"record", "REC.VOI", "N.ACT"});
  row("recordvoice 1 MiB", kMiB, rec);
  std::error_code ec;
  if (fs::file_size(dir / "REC.VOI", ec) != kMiB + 16) {
    std::fprintf(stderr, "voice_bench: the recording is not 1 MiB + header\n");
    ++b.failures;
  }

  // 2. CPU per minute of voice, paced at 4800 bytes/s.
  std::string pace = "pace 4800\n";
  Usage pplay = b.voiceop(pace, {"play", "PACED.VOI", "N.ACT"});
  row("playvoice paced 4800/s", paced, pplay);
  Usage prec =
      b.voiceop(pace + "record 1 -> say file PACED.VOI; end\n", {"record", "REC.VOI", "N.ACT"});
  row("recordvoice paced 4800/s", paced, prec);

  // 3. Tone detection with no data for 10 s.
  Usage detect = b.voiceop("record 1 ->\n", {"detect", "N.ACT", "10"});
  row("detecttones 10 s, no data", 0, detect);

  // 4. The completing key during an unpaced playback.
  const size_t keyat = 200000;
  Usage keyrun = b.voiceop("play 1 -> press 5 at byte " + std::to_string(keyat) + "\n",
                           {"play", "BIG.VOI", "K.ACT"});
  const size_t took = b.played();
  row("playvoice, key at byte 200000", took, keyrun);

  std::printf("\n");
  std::printf("playback:  %.0f bytes/s, %.1f %% of the pump's %.0f bytes/s\n", kMiB / play.wall,
              100 * pump_play.wall / play.wall, kMiB / pump_play.wall);
  std::printf(
      "CPU per byte sent: write %.2f us, portready %.2f us, console %.2f us; "
      "playvoice %.2f us\n",
      1e6 * pump_play.cpu() / kMiB, 1e6 * (pump_ready.cpu() - pump_play.cpu()) / kMiB,
      1e6 * (pump_keys.cpu() - pump_ready.cpu()) / kMiB, 1e6 * play.cpu() / kMiB);
  std::printf("  at 4800 bytes/s the write alone costs %.2f %% of one core\n",
              100 * 4800 * pump_play.cpu() / kMiB);
  std::printf("recording: %.0f bytes/s, %.1f %% of the pump's %.0f bytes/s\n", kMiB / rec.wall,
              100 * pump_rec.wall / rec.wall, kMiB / pump_rec.wall);
  std::printf(
      "paced playback:  %.3f s CPU per minute of voice = %.2f %% of one core (target < 1 %%)\n",
      pplay.cpu() * 60 / seconds, 100 * pplay.cpu() / (seconds > 0 ? seconds : 1));
  std::printf(
      "paced recording: %.3f s CPU per minute of voice = %.2f %% of one core (target < 1 %%)\n",
      prec.cpu() * 60 / seconds, 100 * prec.cpu() / (seconds > 0 ? seconds : 1));
  std::printf("detecttones waiting: %.3f s CPU in %.2f s = %.3f %% of wall (target < 1 %%)\n",
              detect.cpu(), detect.wall, 100 * detect.cpu() / detect.wall);
  std::printf(
      "key at byte %zu: the modem took %zu bytes, %zd after it sent the key (in the pty "
      "or on their way)\n",
      keyat, took, static_cast<ssize_t>(took) - static_cast<ssize_t>(keyat));

  fs::remove_all(dir, ec);
  return b.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--wrap") == 0) return benchtool::wrap(argv);
  if (argc == 4 && std::strcmp(argv[1], "--pump-play") == 0) {
    return pump(true, std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
  }
  if (argc == 2 && std::strcmp(argv[1], "--pump-record") == 0) return pump(false, 0, 0);
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
      if (seconds < 1) seconds = 1;
      continue;
    }
    usage(stderr);
    return 2;
  }
  return bench(seconds);
}
