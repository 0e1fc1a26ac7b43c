// Playback's lead over the modem: what the caller hears after a key, and keys near a prompt's
// end.
//
// 1. At the caller's ear, through modemsim (paced at the voice rate, its line of 115200 bit/s
//    with a UART's 4 KB queue, which it reports to the program's TIOCOUTQ as a serial driver
//    does, and the modem's own buffer of 1024 bytes with XOFF at 768): from the moment the
//    caller presses a key to the moment the last voice byte has played out of the modem
//    ("played out" in the simulator's log), over keys spread over a 6 s prompt, at 2-, 3- and
//    4-bit voice (min / median / max), and the voice bytes that reached the modem after the
//    key's byte. Goal: within 450 ms at 3-bit. Beside it the bound that the lead gives: its
//    350 ms once the modem has shown its pace, and before that (until its first XOFF) the
//    probe bound of 100 ms over a modem buffer filled to its XOFF level.
// 2. Through modemsim again: of 50 keys pressed in the last 0.5 s of a 2 s prompt (one every
//    10 ms of voice), how many are honoured, 3-bit. Those pressed while the modem plays its
//    buffer out after the DLE ETX come too late for the program, as on a real modem.
// 3. On the unit tests' fake serial port, whose 4 KB queue drains at the modem's rate on the
//    virtual clock and which has no modem buffer behind it: from the key's arrival at the port
//    to the moment the last voice byte leaves the port's queue (not what the caller hears),
//    with the port reporting its queue (the lead acts) and reporting 0 (no lead: the queue
//    fills to 4 KB), side by side, with the voice bytes that left it after the key's arrival; and
//    the same 50 keys near the end. The virtual clock counts hundredths, so these figures are
//    whole 10 ms.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "host/exit.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "sim/subprocess_posix.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"
#include "testkit/voice_fixture.h"
#include "voice/action_table.h"
#include "voice/modem_voice_engine.h"
#include "voice/playback_lead.h"

namespace {

namespace fs = std::filesystem;

struct Width {
  int bits;
  int rate;  // voice bytes a second
};
constexpr Width kWidths[] = {{2, 2400}, {3, 3600}, {4, 4800}};

struct Outcome {
  bool honoured = false;  // the key completed the input
  double silence_ms = 0;  // key to the last voice byte played
  long after = 0;         // voice bytes that left the port after the key's arrival
};

// One playback of `seconds` of voice at `w` on the draining fake port, a key 5 arriving
// `key_at` seconds after the voice starts.
Outcome play_once(const Width& w, bool lead, double seconds, double key_at) {
  testkit::ScratchDir dir("lead_bench");
  const size_t bytes = static_cast<size_t>(seconds * w.rate);
  dir.write("V.VOI", testkit::header(static_cast<uint8_t>(w.bits - 1)) + testkit::filler(bytes));
  dir.write("K.ACT", "1\r\n5t\r\n");
  testkit::FakeHost h(dir.str());
  testkit::FakeSerialPort& port = h.port(1);
  port.drain(w.rate, 4096, lead);
  modem::Settings s;
  modem::ModemLink link(h, modem::Echo::kInWaitfor);
  voice::ModemVoiceEngine engine(h, link, s);
  testkit::ModemPeer peer(h);
  voice::KeyInput keys;
  // The commands go through the queue first; the voice starts behind them.
  const std::string prefix =
      "AT+VSM=" + std::to_string(w.bits) + "\rAT+VSD=30,50\rAT+VLS=2\rAT+VTX\r";
  const testkit::Centis start =
      h.clk.t + static_cast<testkit::Centis>(std::ceil(prefix.size() * 100.0 / w.rate));
  const testkit::Centis key = start + static_cast<testkit::Centis>(std::lround(key_at * 100));
  port.feed_at(key, std::string{testkit::kDle, '5'});
  try {
    engine.playvoice("V.VOI", "K.ACT", "2", keys);
  } catch (const host::ProgramExit& e) {
    std::fprintf(stderr, "playback_lead_bench: the playback ended with %d\n", e.code);
  }
  const size_t last = port.written.size() - 3;  // the last data byte, before DLE ETX
  long after = 0;
  for (size_t i = 0; i <= last; ++i) after += port.played[i] > static_cast<double>(key);
  return {keys.dtmfbuffer == "5", (port.played[last] - static_cast<double>(key)) * 10, after};
}

// A directory for runs of voiceop under modemsim, with a prompt of `seconds` at `w`.
struct SimDir {
  SimDir(const Width& w, double seconds) : dir("lead_bench_sim") {
    dir.write("dovuz.ini", "1\r\n3\r\n30\r\n0\r\nAT+VSD=30,50|\r\n.\\\r\n.\\\r\n");
    dir.write("V.VOI", testkit::header(static_cast<uint8_t>(w.bits - 1)) +
                           testkit::filler(static_cast<size_t>(seconds * w.rate)));
    dir.write("K.ACT", "1\r\n5t\r\n");
  }
  testkit::ScratchDir dir;
};

struct SimOutcome {
  bool ran = false;       // modemsim and voiceop ran to the end
  bool honoured = false;  // the key completed the input
  double ear_ms = -1;     // the key pressed to the last byte played out of the modem
  long after = -1;        // voice bytes that reached the modem after the key's byte
};

// The time (s) at the start of the first log line holding `text`, or -1.
double log_time(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t line = log.rfind('\n', at);
  return std::atof(log.c_str() + (line == std::string::npos ? 0 : line + 1));
}

// One playback through modemsim, the caller pressing 5 once byte `key_byte` has played.
SimOutcome sim_once(SimDir& d, long key_byte) {
  SimOutcome o;
  char scenario[128];
  std::snprintf(scenario, sizeof scenario, "pace auto\nplay 1 -> press 5 at byte %ld\n", key_byte);
  d.dir.write("scenario.txt", scenario);
  sim::SubprocessSpec spec;
  spec.cwd = d.dir.str();
  const std::string log = (d.dir / "log.txt").string();
  spec.argv = {BIN_DIR "/modemsim",
               "--timeout",
               "60",
               "--log",
               log,
               (d.dir / "scenario.txt").string(),
               "--",
               BIN_DIR "/voiceop",
               "play",
               "V.VOI",
               "K.ACT"};
  spec.time_limit_ms = 70000;
  sim::SubprocessResult r = sim::run_subprocess(spec);
  o.honoured = r.out.find("VOICEOP: dtmfbuffer 5") != std::string::npos;
  o.ran = o.honoured || r.out.find("VOICEOP: dtmfbuffer f") != std::string::npos;
  if (!o.ran) {
    std::fprintf(stderr, "playback_lead_bench: a modemsim run failed (exit %d)\n%s\n", r.exit_code,
                 r.err.c_str());
    return o;
  }
  const std::string text = d.dir.read("log.txt");
  const double pressed = log_time(text, "caller presses"), out = log_time(text, "played out");
  if (o.honoured && pressed >= 0 && out >= 0) o.ear_ms = (out - pressed) * 1000;
  // "playback 1: N bytes, fnv1a64 ...", the line that describes the playback at its end (other
  // lines begin alike: "playback 1: buffer empty at byte N").
  for (size_t at = text.find("playback 1: "); at != std::string::npos;
       at = text.find("playback 1: ", at + 1)) {
    char* end = nullptr;
    const long bytes = std::strtol(text.c_str() + at + 12, &end, 10);
    if (end != text.c_str() + at + 12 && std::strncmp(end, " bytes, ", 8) == 0) {
      o.after = bytes - key_byte;
      break;
    }
  }
  return o;
}

void print_spread(const char* what, const std::vector<double>& v, const char* unit) {
  if (v.empty()) {
    std::printf("  %-38s (no figure)\n", what);
    return;
  }
  benchtool::Spread s = benchtool::spread(v);
  std::printf("  %-38s %8.0f %8.0f %8.0f %s\n", what, s.min, s.median, s.max, unit);
}

bool sim_built() {
  return access(BIN_DIR "/modemsim", X_OK) == 0 && access(BIN_DIR "/voiceop", X_OK) == 0;
}

void at_the_ear(int keys) {
  std::printf(
      "1. at the caller's ear through modemsim: key pressed to the last byte played out\n"
      "   (%d keys over a 6 s prompt)                    minimum   median  maximum\n",
      keys);
  for (const Width& w : kWidths) {
    SimDir d(w, 6);
    std::vector<double> ear, after;
    int missed = 0;
    for (int k = 0; k < keys; ++k) {
      // Keys from 1 s to 4.5 s into the voice, at every phase of the refills.
      const double at = 1.0 + 3.5 * k / std::max(1, keys - 1) + 0.0137 * k;
      SimOutcome o = sim_once(d, std::lround(at * w.rate));
      if (!o.honoured) ++missed;
      if (o.ear_ms >= 0) ear.push_back(o.ear_ms);
      if (o.after >= 0) after.push_back(static_cast<double>(o.after));
    }
    // The lead once the modem has shown its pace; before (its first XOFF), the probe bound
    // over a buffer filled to its XOFF level.
    const double bound =
        std::max(static_cast<double>(voice::PlaybackLead::kLeadMs),
                 static_cast<double>(voice::PlaybackLead::kProbeMs) + 768.0 * 1000 / w.rate);
    std::printf("%d-bit, %d bytes/s%s\n", w.bits, w.rate,
                missed ? " (some keys were not honoured)" : "");
    print_spread("modemsim: key to silence at the ear", ear, "ms");
    print_spread("modemsim: bytes to the modem after key", after, "bytes");
    std::printf("  %-38s %8.0f ms%s\n", "bound: the lead (or probe + modem buf)", bound,
                w.bits == 3 ? " (goal 450 ms)" : "");
  }
}

void near_the_end_through_sim() {
  std::printf(
      "2. through modemsim, 3-bit: keys in the last 0.5 s of a 2 s prompt, one every\n"
      "   10 ms of voice: honoured of 50\n");
  std::fflush(stdout);
  SimDir d(kWidths[1], 2);
  int honoured = 0;
  for (int i = 0; i < 50; ++i) honoured += sim_once(d, 5400 + 36 * i).honoured;
  std::printf(
      "  %d of 50 (the last come while the modem plays its buffer out after the\n"
      "  DLE ETX: too late for the program, as on a real modem)\n",
      honoured);
}

void on_the_fake_port() {
  std::printf(
      "3. on the fake serial port (4 KB queue draining at the voice rate, no modem buffer):\n"
      "   key's arrival to the last byte leaving the port's queue, 20 keys in a 10 s prompt\n"
      "                                                   minimum   median  maximum\n");
  for (const Width& w : kWidths) {
    std::printf("%d-bit, %d bytes/s\n", w.bits, w.rate);
    for (bool lead : {false, true}) {
      std::vector<double> silence, after;
      // Keys from 1 s to 7.7 s, in steps that fall at every phase of the refills, and at
      // least 2 s before the end (the queue without the lead holds up to 1.7 s).
      for (int k = 0; k < 20; ++k) {
        Outcome o = play_once(w, lead, 10, 1.0 + 0.3537 * k);
        if (!o.honoured) std::printf("  (a key was not honoured)\n");
        silence.push_back(o.silence_ms);
        after.push_back(static_cast<double>(o.after));
      }
      print_spread(
          lead ? "fake port, lead: key to last byte out" : "fake port, no lead (reports 0)",
          silence, "ms");
      print_spread(
          lead ? "fake port, lead: bytes out after key" : "fake port, no lead: bytes out after",
          after, "bytes");
    }
  }
  std::printf("   keys in the last 0.5 s of a 2 s prompt, one every 10 ms: honoured of 50\n");
  std::printf("  %-10s %22s %22s\n", "", "without (reports 0)", "with the lead");
  for (const Width& w : kWidths) {
    int honoured[2] = {0, 0};
    for (bool lead : {false, true}) {
      for (int i = 0; i < 50; ++i) honoured[lead] += play_once(w, lead, 2, 1.5 + 0.01 * i).honoured;
    }
    std::printf("  %d-bit      %22d %22d\n", w.bits, honoured[0], honoured[1]);
  }
}

int bench(bool with_sim, int keys) {
  if (with_sim && !sim_built()) {
    std::printf("modemsim or voiceop not built: the figures through modemsim are skipped\n");
    with_sim = false;
  }
  if (with_sim) {
    at_the_ear(keys);
    near_the_end_through_sim();
  }
  on_the_fake_port();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool with_sim = true;
  int keys = 8;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: playback_lead_bench [--no-sim] [--keys N]\n"
          "Key-to-silence after a key at 2-, 3- and 4-bit voice: first at the caller's ear\n"
          "through " BIN_DIR
          "/modemsim (N keys a width, default 8; build modemsim and\n"
          "voiceop first), with 50 keys near a prompt's end; then to the last byte leaving\n"
          "the unit tests' draining fake port, with and without playback's lead.\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--no-sim") == 0) {
      with_sim = false;
      continue;
    }
    if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
      keys = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    std::fprintf(stderr, "playback_lead_bench: unknown argument %s\n", argv[i]);
    return 2;
  }
  return bench(with_sim, keys);
}
