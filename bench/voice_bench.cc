// The voice engine on the real host against the simulated modem on a pseudo-terminal.
//
// Every figure is measured --runs times (default 5) and printed as minimum / median / maximum,
// each beside its ceiling measured in the same run:
//  1. Unpaced throughput of a 1 MiB voice file, the simulator's line set as fast as it goes.
//     Playback against the ceiling of the same pseudo-terminal and simulator: a pump that writes
//     the bytes in blocks of 4 KB and looks at nothing. (Where modemsim takes each of the host's
//     writes itself, a write costs a round trip through it: the share shows that cost for
//     playback's runs of 32 bytes, not the engine's.) Recording against a pump that reads ahead
//     through the same host port (4 KB per read) and looks at nothing.
//  2. CPU per minute of voice, paced at the file's rate from the codec's table (3600 bytes/s
//     for the 3-bit files here): playback on the pseudo-terminal (which reports no unsent
//     bytes, so the lead over the modem never acts), playback through a port that reports a
//     queue draining at the file's rate (so the lead acts: sleeps between refills, as on a
//     serial port), and recording. Target: under 1 % of one core.
//  3. CPU while detecttones waits 10 s with no data (target: under 1 % of wall time).
//  4. Bytes that still reached the modem after it sent the completing key of an unpaced
//     playback: what the pseudo-terminal held or what was on its way when the key went out (the
//     engine writes nothing after it has read the key).
//
// Not printed: a split of the CPU per byte into write, look at the port and look at the
// console. Got by subtracting runs from each other, it lies within the noise of the runs.
//
// The bench runs modemsim, which runs this binary in its --wrap mode: it starts the program,
// waits for it with wait4 and writes its CPU and wall time to a file. The pumps and the
// playback through the reporting port are this binary too, on the same host layer as voiceop.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "codec/voice_header.h"
#include "host/dos/posix_host.h"
#include "host/exit.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "sim/subprocess_posix.h"
#include "voice/action_table.h"
#include "voice/modem_voice_engine.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBlock = 4096;
constexpr char kDle = 0x10;
constexpr char kEtx = 0x03;
// The files' AT+VSM code: 3-bit ADPCM, header byte 2.
constexpr int kVsm = 3;
// dovuz.ini: COM2, AT+VSM=3, 30 s replies, no block limit.
constexpr char kIni[] = "1\r\n3\r\n30\r\n0\r\nAT+VSD=30,50|\r\n.\\\r\n.\\\r\n";

// Unpaced runs: the simulator's line as fast as it goes (its default is a serial line's
// 115200 bit/s), with the 4 KB queue of a serial port's kernel buffer.
const std::string kUnpaced = "line 1000000000 4096\n";

int file_rate() {
  return codec::compression_for_vsm(kVsm)->rate;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: voice_bench [--seconds N] [--runs R]\n"
               "Runs " BIN_DIR "/voiceop against " BIN_DIR
               "/modemsim, each figure R times (default 5),\n"
               "printing minimum / median / maximum: playback and recording of 1 MiB unpaced\n"
               "against block pumps through the same pseudo-terminal; CPU per minute of voice\n"
               "paced at the file's rate (N seconds of voice, default 20), on the pseudo-terminal\n"
               "and through a port that reports its queue as a serial port does; CPU of a 10 s\n"
               "tone detection with no data; the bytes that reached the modem after its key.\n"
               "Build the targets voiceop and modemsim first.\n");
}

struct Usage {
  double user = -1, system = -1, wall = -1;
  int exit_code = -1;
  double cpu() const { return user + system; }
};

// The ceilings: voice transmit or receive through the same host layer in blocks, with nothing
// looked at in between.
int pump(bool play, size_t n) {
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
      std::vector<uint8_t> block(kBlock);
      for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>('A' + i % 23);
      for (size_t done = 0; done < n; done += kBlock) {
        link.portwrite(port, block.data(), std::min(kBlock, n - done));
      }
      link.sendcmd(port, std::string{kDle, kEtx});
    } else {
      link.sendcmd(port, "AT+VRX|");
      link.waitfor(port, "CONNECT\r\n", 30);
      link.portflow(port, 8);
      host::SerialPort* serial = &h->serial(port);
      bool after_dle = false;
      for (;;) {
        if (!serial->ready()) {
          h->idle({.port = serial});
          continue;
        }
        uint8_t c = serial->read();
        if (after_dle && c == kEtx) break;
        after_dle = !after_dle && c == kDle;
      }
    }
    link.waitfor(port, "VCON", 30);
    host::exit_program(0);
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
}

// A serial port as playback meets it on a real line: the pseudo-terminal's port, telling as
// its unsent bytes a queue that drains at the file's rate from the first byte written (the
// device's own answer is asked for too, so that its system call is in the figure).
class QueueReportingPort : public host::SerialPort {
 public:
  QueueReportingPort(host::SerialPort& real, int rate) : real_(real), rate_(rate) {}
  bool ready() override { return real_.ready(); }
  uint8_t read() override { return real_.read(); }
  void write(uint8_t c) override { write(&c, 1); }
  void write(const uint8_t* data, size_t n) override {
    real_.write(data, n);
    double now = seconds();
    busy_until_ = std::max(busy_until_, now) + static_cast<double>(n) / rate_;
  }
  void set_flow(uint8_t mask) override { real_.set_flow(mask); }
  size_t unsent() override {
    size_t device = real_.unsent();
    double left = (busy_until_ - seconds()) * rate_;
    return device + (left > 0 ? static_cast<size_t>(std::ceil(left)) : 0);
  }
  host::SerialPort& real() { return real_; }

 private:
  static double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  host::SerialPort& real_;
  int rate_;
  double busy_until_ = 0;
};

class QueueReportingHost : public host::Host {
 public:
  QueueReportingHost(std::unique_ptr<host::Host> real, int rate)
      : real_(std::move(real)), rate_(rate) {}
  host::Console& console() override { return real_->console(); }
  host::Clock& clock() override { return real_->clock(); }
  host::FileSystem& files() override { return real_->files(); }
  host::SerialPort& serial(int16_t n) override {
    if (!port_) port_ = std::make_unique<QueueReportingPort>(real_->serial(n), rate_);
    return *port_;
  }
  void idle(const host::Wake& w) override {
    host::Wake real = w;
    if (port_ && w.port == port_.get()) real.port = &port_->real();
    real_->idle(real);
  }

 private:
  std::unique_ptr<host::Host> real_;
  int rate_;
  std::unique_ptr<QueueReportingPort> port_;
};

// voiceop's play, through the port that reports a queue.
int play_reporting(const char* file, const char* actions) {
  QueueReportingHost h(host::make_posix_host(), file_rate());
  try {
    modem::Settings settings = modem::read_settings(h);
    modem::ModemLink link(h, modem::Echo::kInWaitfor);
    voice::ModemVoiceEngine engine(h, link, settings);
    voice::KeyInput keys;
    engine.voicemodeon();
    engine.playvoice(file, actions, "2", keys);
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
  // The modem must have taken the whole file.
  void check_played(size_t bytes) {
    if (played() != bytes) {
      std::fprintf(stderr, "voice_bench: the modem took %zu bytes, not %zu\n", played(), bytes);
      ++failures;
    }
  }
  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }

  int failures = 0;

 private:
  fs::path dir_;
};

std::string header() {
  return std::string{'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, kVsm - 1, 0, 0, 0, 0, 0};
}

// Voice-like bytes: every value, 10h included (about 1 in 256 goes out doubled).
std::string voice_data(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// One figure over the runs.
void row(const char* what, const char* unit, std::vector<double> v) {
  benchtool::Spread s = benchtool::spread(std::move(v));
  std::printf("%-46s %12.3f %12.3f %12.3f  %s\n", what, s.min, s.median, s.max, unit);
}

int bench(int seconds, int runs) {
  if (!benchtool::tools_built("voice_bench", {BIN_DIR "/voiceop", BIN_DIR "/modemsim"})) return 2;
  std::string tmpl = benchtool::scratch_dir("voice_bench", "voicebench");
  if (tmpl.empty()) return 2;
  const fs::path dir = tmpl;
  Bench b(dir);
  b.write("dovuz.ini", kIni);
  b.write("N.ACT", "1\r\n");
  b.write("K.ACT", "1\r\n5t\r\n");
  b.write("BIG.VOI", header() + voice_data(kMiB));
  const int rate = file_rate();
  const size_t paced = static_cast<size_t>(seconds) * static_cast<size_t>(rate);
  b.write("PACED.VOI", header() + voice_data(paced));
  const std::string self = benchtool::self();

  std::vector<double> ceiling_out, play, ceiling_in, rec, play_share, rec_share;
  std::vector<double> paced_pty, paced_lead, paced_rec, detect, after_key;
  const std::string pace = "pace " + std::to_string(rate) + "\n";
  const size_t key_at = 200000;
  for (int r = 0; r < runs; ++r) {
    std::fprintf(stderr, "voice_bench: run %d of %d\n", r + 1, runs);
    // 1. Throughput, unpaced.
    Usage u = b.run(kUnpaced, {self, "--pump-play", std::to_string(kMiB)});
    ceiling_out.push_back(kMiB / u.wall / 1e6);
    u = b.voiceop(kUnpaced, {"play", "BIG.VOI", "N.ACT"});
    play.push_back(kMiB / u.wall / 1e6);
    play_share.push_back(100 * play.back() / ceiling_out.back());
    u = b.run(kUnpaced + "record 1 -> say file BIG.VOI; end\n", {self, "--pump-record"});
    ceiling_in.push_back(kMiB / u.wall / 1e6);
    u = b.voiceop(kUnpaced + "record 1 -> say file BIG.VOI; end\n", {"record", "REC.VOI", "N.ACT"});
    rec.push_back(kMiB / u.wall / 1e6);
    rec_share.push_back(100 * rec.back() / ceiling_in.back());
    std::error_code ec;
    if (fs::file_size(dir / "REC.VOI", ec) != kMiB + 16) {
      std::fprintf(stderr, "voice_bench: the recording is not 1 MiB + header\n");
      ++b.failures;
    }
    // 2. CPU per minute of voice, paced at the file's rate.
    u = b.voiceop(pace, {"play", "PACED.VOI", "N.ACT"});
    paced_pty.push_back(100 * u.cpu() / seconds);
    b.check_played(paced);
    u = b.run(pace, {self, "--play-reporting", "PACED.VOI", "N.ACT"});
    paced_lead.push_back(100 * u.cpu() / seconds);
    b.check_played(paced);
    u = b.voiceop(pace + "record 1 -> say file PACED.VOI; end\n", {"record", "REC.VOI", "N.ACT"});
    paced_rec.push_back(100 * u.cpu() / seconds);
    // 3. Tone detection with no data for 10 s.
    u = b.voiceop("record 1 ->\n", {"detect", "N.ACT", "10"});
    detect.push_back(100 * u.cpu() / u.wall);
    // 4. The completing key during an unpaced playback.
    b.voiceop(kUnpaced + "play 1 -> press 5 at byte " + std::to_string(key_at) + "\n",
              {"play", "BIG.VOI", "K.ACT"});
    after_key.push_back(static_cast<double>(b.played()) - static_cast<double>(key_at));
  }

  std::printf(
      "%d runs each                                          minimum       median      "
      " maximum\n",
      runs);
  std::printf("1. unpaced, 1 MiB (the pseudo-terminal and the simulator)\n");
  row("ceiling out: 4 KB writes, nothing looked at", "MB/s", ceiling_out);
  row("playvoice: runs of 32, keys and console", "MB/s", play);
  row("  playvoice / ceiling (same run)", "%", play_share);
  row("ceiling in: 4 KB reads, nothing looked at", "MB/s", ceiling_in);
  row("recordvoice", "MB/s", rec);
  row("  recordvoice / ceiling (same run)", "%", rec_share);
  std::printf("2. paced at the 3-bit file's rate, %d bytes/s, %d s of voice: CPU (target < 1 %%)\n",
              rate, seconds);
  row("playvoice, pseudo-terminal (no lead)", "% of a core", paced_pty);
  row("playvoice, port reporting its queue (lead)", "% of a core", paced_lead);
  row("recordvoice", "% of a core", paced_rec);
  std::printf("3. waiting\n");
  row("detecttones 10 s, no data", "% of wall", detect);
  std::printf("4. key at data byte %zu of an unpaced playback\n", key_at);
  row("bytes the modem took after it sent the key", "bytes", after_key);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return b.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--wrap") == 0) return benchtool::wrap(argv);
  if (argc == 3 && std::strcmp(argv[1], "--pump-play") == 0) {
    return pump(true, std::strtoul(argv[2], nullptr, 10));
  }
  if (argc == 2 && std::strcmp(argv[1], "--pump-record") == 0) return pump(false, 0);
  if (argc == 4 && std::strcmp(argv[1], "--play-reporting") == 0) {
    return play_reporting(argv[2], argv[3]);
  }
  int seconds = 20;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    usage(stderr);
    return 2;
  }
  return bench(seconds, runs);
}
