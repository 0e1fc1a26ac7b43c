// modemsim: runs a program against a simulated voice modem on a pseudo-terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/adpcm.h"
#include "codec/sound_file.h"
#include "sim/modem_model.h"
#include "sim/pty_runner_posix.h"
#include "sim/scenario.h"
#include "sim/scenario_help.h"
#include "sim/scripted_line.h"

namespace {

const char kHelp[] = R"(usage: modemsim [OPTIONS] SCENARIO -- PROGRAM [ARGS...]

Runs PROGRAM with the environment variable COM<N+1> naming the slave side of a
pseudo-terminal, plays a voice modem on the master side as SCENARIO says, and
ends with PROGRAM's exit code. PROGRAM's standard input and output are ours.

Options:
  --port N            port number N: COM<N+1> is exported (default: the scenario's,
                      else 1, i.e. COM2)
  --log FILE          log every byte received and sent, and what the modem made
                      of it (commands, rules, playbacks, receive sessions, keys)
  --received FILE     every byte the modem received, raw
  --sent FILE         every byte the modem sent, raw
  --echo, --no-echo   command echo at the start (overrides the scenario)
  --pace off|auto|RATE  voice data pacing (overrides the scenario)
  --save-playback DIR the data of every playback as DIR/play-001.raw, ...
                      (after undoing DLE DLE; compare with a voice file behind
                      its 16-byte header)
  --save-receive DIR  the data the modem sent in every receive session as
                      DIR/recv-001.raw, ...
  --heard FILE        what the caller heard: every playback decoded at its
                      AT+VSM compression, in order, as one sound file (.wav ...)
  --timeout SEC       kill PROGRAM after SEC seconds of real time (exit 124)
  --env NAME=VALUE    set a variable for PROGRAM only (e.g. FAKETIME, LD_PRELOAD)
  --report            print "exit code N" when PROGRAM has ended
  --check             only read SCENARIO and report errors
  --help              this text
  --version           the version

Exit code: PROGRAM's (128+N if a signal N ended it); 124 time limit; 125 bad
usage or scenario; 126 PROGRAM could not be started.

SCENARIO FORMAT (doc/simulator.md, the same text)
)";
int usage(const char* why) {
  fprintf(stderr, "modemsim: %s (modemsim --help explains)\n", why);
  return 125;
}

// An existing directory is a success: create_directory then returns false but leaves ec clear, so
// ec decides and not the return value. Parent directories are not created.
bool make_dir(const std::string& d) {
  std::error_code ec;
  std::filesystem::create_directory(d, ec);
  return !ec;
}

// A stream that could not be opened stays failed through the write, so the one test at the end
// also reports a bad path.
bool save(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Works in a fixed order: options, scenario, overrides, run, saved files, exit code. The sessions
// are read from the model after the run has ended. Exceptions it does not catch go to main.
int real_main(int argc, char** argv) {
  sim::RunnerOptions ro;
  std::string scenario_path, save_play, save_recv, heard;
  // -1 stands for an option not given, which leaves the scenario's setting alone; 0 cannot do
  // that, being a real port number and a real echo setting.
  int port = -1, echo = -1;
  std::string pace;
  bool report = false, check = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Takes both spellings: --port=3 yields the text behind the equals sign, --port 3 yields the
    // next argument and moves i past it. Because of that move it may be called only once for an
    // option. A missing value throws, and main turns that into exit code 125.
    auto value = [&](const char* name) -> std::string {
      std::string prefix = std::string(name) + "=";
      if (a.compare(0, prefix.size(), prefix) == 0) return a.substr(prefix.size());
      if (i + 1 >= argc) throw std::runtime_error(std::string(name) + " needs a value");
      return argv[++i];
    };
    // The equals sign is part of the comparison: --port=3 matches --port on its first 7
    // characters, while a longer name such as --ports does not match.
    auto is = [&](const char* name) {
      return a == name || a.compare(0, strlen(name) + 1, std::string(name) + "=") == 0;
    };
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      fputs(sim::kScenarioHelp, stdout);
      return 0;
    } else if (a == "--version") {
      printf("modemsim %s\n", MERVO_VERSION);
      return 0;
    } else if (a == "--") {
      ++i;
      break;
    } else if (is("--port")) {
      port = atoi(value("--port").c_str());
    } else if (is("--log")) {
      ro.log_path = value("--log");
    } else if (is("--received")) {
      ro.received_path = value("--received");
    } else if (is("--sent")) {
      ro.sent_path = value("--sent");
    } else if (a == "--echo") {
      echo = 1;
    } else if (a == "--no-echo") {
      echo = 0;
    } else if (is("--pace")) {
      pace = value("--pace");
    } else if (is("--save-playback")) {
      save_play = value("--save-playback");
    } else if (is("--save-receive")) {
      save_recv = value("--save-receive");
    } else if (is("--heard")) {
      heard = value("--heard");
    } else if (is("--timeout")) {
      ro.time_limit = atof(value("--timeout").c_str());
    } else if (is("--env")) {
      std::string e = value("--env");
      // The name must not be empty, but the value may be, and it may hold further equals signs,
      // since start_program splits at the first one.
      if (e.find('=') == std::string::npos || e[0] == '=') return usage("--env needs NAME=VALUE");
      ro.env.push_back(e);
    } else if (a == "--report") {
      report = true;
    } else if (a == "--check") {
      check = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else if (scenario_path.empty()) {
      scenario_path = a;
    } else {
      return usage("the program must follow --");
    }
  }
  if (scenario_path.empty()) return usage("no scenario given");
  for (; i < argc; ++i) ro.argv.push_back(argv[i]);
  if (ro.argv.empty() && !check) return usage("no program given after --");
  // Refused before the run, so that a wrong file name does not come to light only after the
  // program has finished.
  if (!heard.empty() && !codec::sound_format_known(heard))
    return usage("--heard needs a sound file name such as heard.wav");

  std::ifstream f(scenario_path, std::ios::binary);
  if (!f) {
    fprintf(stderr, "modemsim: cannot read the scenario %s: %s\n", scenario_path.c_str(),
            strerror(errno));
    return 125;
  }
  std::ostringstream text;
  text << f.rdbuf();
  // The parser also gets the scenario's directory: sets/modem.scn gives sets, a bare modem.scn
  // gives a dot.
  std::string base = scenario_path.find('/') == std::string::npos
                         ? "."
                         : scenario_path.substr(0, scenario_path.rfind('/'));
  sim::Scenario sc;
  try {
    sc = sim::parse_scenario(text.str(), base);
    // --pace goes through the parser as one more line at the end, so it gets the same checks as a
    // pace line in the file. The leading newline keeps it off a last line that has no line end.
    if (!pace.empty()) sc = sim::parse_scenario(text.str() + "\npace " + pace + "\n", base);
  } catch (const sim::ScenarioError& e) {
    fprintf(stderr, "modemsim: scenario %s: %s\n", scenario_path.c_str(), e.what());
    return 125;
  }
  if (check) return 0;
  if (port >= 0) sc.port = port;
  if (echo >= 0) sc.echo = echo == 1;
  ro.port = sc.port;
  ro.own_stdin = sc.uses_keys;
  // A rate of 0 or less becomes 11520, so the runner meters the host's bytes in every run started
  // here; 11520 bytes/s is about 115 bytes in 10 ms.
  ro.line_rate = sc.line > 0 ? sc.line : 11520;
  ro.host_buffer = sc.host_buf;

  sim::ModemModel model(sc);
  // Declared after the model, so it is destroyed first, while the model it was given still exists.
  sim::ScriptedLine line(sc, model);
  sim::RunnerResult rr = sim::run_on_pty(model, ro);
  if (!rr.error.empty()) {
    fprintf(stderr, "modemsim: %s\n", rr.error.c_str());
    return 126;
  }
  // Failures to save are counted and reported but leave the exit code alone. This part also runs
  // after a time limit, so the sessions up to the kill are kept.
  int failed = 0;
  if (!save_play.empty()) {
    if (!make_dir(save_play)) ++failed;
    for (const sim::Session& p : model.playbacks()) {
      char n[32];
      snprintf(n, sizeof n, "/play-%03d.raw", p.index);
      if (!save(save_play + n, p.data)) ++failed;
    }
  }
  if (!save_recv.empty()) {
    if (!make_dir(save_recv)) ++failed;
    for (const sim::Session& r : model.receptions()) {
      char n[32];
      snprintf(n, sizeof n, "/recv-%03d.raw", r.index);
      if (!save(save_recv + n, r.data)) ++failed;
    }
  }
  if (failed) fprintf(stderr, "modemsim: %d saved files could not be written\n", failed);
  if (!heard.empty()) {
    std::vector<int16_t> all;
    for (const sim::Session& p : model.playbacks()) {
      int bits = sim::vsm_bits(p.vsm);
      if (!bits) {
        fprintf(stderr, "modemsim: playback %d (AT+VSM=%d) cannot be decoded; left out of %s\n",
                p.index, p.vsm, heard.c_str());
        continue;
      }
      std::vector<int16_t> s = codec::decode(
          std::span(reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size()), bits);
      // Playbacks are joined end to end; the time between them leaves no silence in the file.
      all.insert(all.end(), s.begin(), s.end());
    }
    // Caught here because main would turn the exception into 125 and hide the program's own exit
    // code.
    try {
      codec::write_sound(heard, all);
    } catch (const std::exception& e) {
      fprintf(stderr, "modemsim: %s\n", e.what());
    }
  }
  // Tested before exit_code is used: the runner kills with SIGKILL, which would otherwise come out
  // as 128+9 = 137.
  if (rr.timed_out) {
    fprintf(stderr, "modemsim: time limit of %g s reached; the program was killed\n",
            ro.time_limit);
    if (report) printf("exit code timeout\n");
    return 124;
  }
  if (report) printf("exit code %d\n", rr.exit_code);
  return rr.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return real_main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "modemsim: %s\n", e.what());
    return 125;
  }
}
