// Playback's lead over the modem: what the caller hears after a key, and keys near a prompt's
// end.
//
// On the unit tests' fake serial port, whose queue of 4 KB (a UART's kernel buffer) drains at
// the modem's rate on the virtual clock, with the port reporting its queue as a serial port
// does (the lead acts) and with the port reporting 0 as a pseudo-terminal does (no lead: the
// queue fills to 4 KB), side by side, at 2-, 3- and 4-bit voice:
//  1. key-to-silence: from the key's arrival at the port to the moment the last voice byte has
//     been played, over 20 keys spread over the first 8 s of a 10 s prompt (min / median / max).
//     Target: under 150 ms with the lead. The virtual clock counts hundredths, so figures are whole
//     10 ms.
//  2. of 50 keys pressed in the last 0.5 s of a 2 s prompt (one every 10 ms), how many are
//     honoured (target: all with the lead).
// Then 3., with --sim (default on): the same 50 keys through modemsim paced at the voice rate
// with its model of the line and the modem's buffer, 3-bit voice. modemsim runs on a
// pseudo-terminal, which reports no queue: the lead cannot act there, and the figure shows
// what a plain serial port gives.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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
  return {keys.dtmfbuffer == "5", (port.played[last] - static_cast<double>(key)) * 10};
}

void print_spread(const char* what, const std::vector<double>& v) {
  benchtool::Spread s = benchtool::spread(v);
  std::printf("  %-34s %8.0f %8.0f %8.0f ms\n", what, s.min, s.median, s.max);
}

// 50 keys through modemsim, paced; returns how many were honoured (-1: modemsim missing).
int sim_keys(int first_byte) {
  const char* sim = BIN_DIR "/modemsim";
  const char* voiceop = BIN_DIR "/voiceop";
  if (access(sim, X_OK) != 0 || access(voiceop, X_OK) != 0) return -1;
  testkit::ScratchDir dir("lead_bench_sim");
  dir.write("dovuz.ini", "1\r\n3\r\n30\r\n0\r\nAT+VSD=30,50|\r\n.\\\r\n.\\\r\n");
  dir.write("V.VOI", testkit::header(2) + testkit::filler(7200));  // 2 s of 3-bit voice
  dir.write("K.ACT", "1\r\n5t\r\n");
  int honoured = 0;
  for (int i = 0; i < 50; ++i) {
    // The caller presses when the modem has played that byte: one every 10 ms of voice.
    char scenario[128];
    std::snprintf(scenario, sizeof scenario, "pace auto\nplay 1 -> press 5 at byte %d\n",
                  first_byte + 36 * i);
    dir.write("scenario.txt", scenario);
    sim::SubprocessSpec spec;
    spec.cwd = dir.str();
    spec.argv = {sim,    "--timeout", "60",   (dir / "scenario.txt").string(), "--", voiceop,
                 "play", "V.VOI",     "K.ACT"};
    spec.time_limit_ms = 70000;
    sim::SubprocessResult r = sim::run_subprocess(spec);
    if (r.out.find("VOICEOP: dtmfbuffer 5") != std::string::npos) {
      ++honoured;
    } else if (r.out.find("VOICEOP: dtmfbuffer f") == std::string::npos) {
      std::fprintf(stderr, "playback_lead_bench: a modemsim run failed (exit %d)\n%s\n",
                   r.exit_code, r.err.c_str());
    }
  }
  return honoured;
}

int bench(bool with_sim) {
  std::printf("On the fake serial port: a 4 KB queue draining at the voice rate\n");
  std::printf("1. key-to-silence, 20 keys in a 10 s prompt        minimum   median  maximum\n");
  for (const Width& w : kWidths) {
    std::printf("%d-bit, %d bytes/s\n", w.bits, w.rate);
    for (bool lead : {false, true}) {
      std::vector<double> silence;
      // Keys from 1 s to 7.7 s, in steps that fall at every phase of the refills, and at
      // least 2 s before the end (the queue without the lead holds up to 1.7 s).
      for (int k = 0; k < 20; ++k) {
        Outcome o = play_once(w, lead, 10, 1.0 + 0.3537 * k);
        if (!o.honoured) std::printf("  (a key was not honoured)\n");
        silence.push_back(o.silence_ms);
      }
      print_spread(lead ? "with the lead (port reports queue)" : "without (port reports 0)",
                   silence);
    }
  }
  std::printf("2. keys in the last 0.5 s of a 2 s prompt, one every 10 ms: honoured of 50\n");
  std::printf("  %-10s %22s %22s\n", "", "without (reports 0)", "with the lead");
  for (const Width& w : kWidths) {
    int honoured[2] = {0, 0};
    for (bool lead : {false, true}) {
      for (int i = 0; i < 50; ++i) honoured[lead] += play_once(w, lead, 2, 1.5 + 0.01 * i).honoured;
    }
    std::printf("  %d-bit      %22d %22d\n", w.bits, honoured[0], honoured[1]);
  }
  if (with_sim) {
    std::printf(
        "3. through modemsim (pace auto: 3600 bytes/s, its line and buffer model), 3-bit:\n");
    std::fflush(stdout);
    int n = sim_keys(5400);  // 1.5 s into the voice
    if (n < 0) {
      std::printf("  modemsim or voiceop not built: skipped\n");
    } else {
      std::printf(
          "  keys in the last 0.5 s of a 2 s prompt honoured: %d of 50 (a pseudo-terminal:\n"
          "  no queue to report, so the lead cannot act)\n",
          n);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool with_sim = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: playback_lead_bench [--no-sim]\n"
          "Key-to-silence and keys near a prompt's end, with and without playback's lead\n"
          "over the modem, on the unit tests' draining fake port at 2-, 3- and 4-bit voice;\n"
          "then 50 keys through " BIN_DIR "/modemsim (build it and voiceop first).\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--no-sim") == 0) {
      with_sim = false;
      continue;
    }
    std::fprintf(stderr, "playback_lead_bench: unknown argument %s\n", argv[i]);
    return 2;
  }
  return bench(with_sim);
}
