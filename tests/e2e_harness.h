// End-to-end test harness: runs a real program (pelk, mervo, voiceop, ...) against the simulated
// modem `modemsim` on a pseudo-terminal and hands back everything a test asserts on.
//
// run_with_sim writes the scenario to a file, starts modemsim in a process group of its own,
// feeds the program's standard input from a pipe (the local keyboard: bytes given up front, then
// keys written at chosen moments, then end of input), collects the program's console output
// (stdout), and reads back the simulator's log and the raw bytes the modem received and sent.
// The run ends when the program ends; after `time_limit_ms` the whole group is killed and the
// run counts as timed out (the test then fails instead of hanging).
//
// Typical use:
//
//   class PelkE2E : public e2e::ScratchDir {};
//   TEST_F(PelkE2E, Answers14400) {
//     e2e::SimRun r;
//     r.program = BIN_DIR "/pelk";
//     r.cwd = dir();
//     r.scenario = "at 1 -> reply RING\n"
//                  "when \"ATA\" -> wait 0.5; reply \"CONNECT 14400/ARQ\"\n";
//     e2e::RunResult res = e2e::run_with_sim(r);
//     EXPECT_EQ(res.exit_code, 108);
//     EXPECT_EQ(res.received, "ATHZ\rATZ\rATM0X6#B1+FCLASS=6\rATA\r");
//   }
//
// The scenario format is described once, in doc/simulator.md ("Scenario format"); `modemsim
// --help` prints the same text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testkit/scratch_dir.h"

namespace e2e {

// The objects of a JSON Lines text (the call log), one a line; blank lines are passed over.
std::vector<nlohmann::json> json_lines(const std::string& text);

// Bytes written to the program's standard input `delay_ms` after the start of the run.
struct TimedKeys {
  int delay_ms = 0;
  std::string bytes;
};

// One run of a program against the simulator. (Not called Run: gtest fixtures have a Run().)
struct SimRun {
  std::string program;            // full path, e.g. BIN_DIR "/pelk"
  std::vector<std::string> args;  // arguments after the program name
  std::string cwd;                // working directory of the program (empty: the current one)
  std::string scenario;           // scenario text (see above)
  std::string stdin_bytes;        // keys waiting from the start (may be empty)
  std::vector<TimedKeys> keys;    // keys pressed later; stdin closes after the last of them
  // Extra environment for the program only (not for the simulator), e.g. {"FAKETIME", "..."}.
  std::vector<std::pair<std::string, std::string>> env;
  // When not empty: run the program under libfaketime starting at this time, e.g.
  // "2024-01-01 23:59:58" (the clock then runs on in real time).
  std::string faketime;
  int time_limit_ms = 20000;          // real time after which the run is killed and fails
  std::vector<std::string> sim_args;  // more modemsim options, e.g. {"--save-playback", DIR}
  bool expect_in_time = true;         // a run that hits the time limit adds a test failure
};

struct RunResult {
  int exit_code = -1;      // the program's exit code; 128+N when killed by signal N; -1 unknown
  bool timed_out = false;  // the time limit was hit
  std::string console;     // the program's standard output
  std::string log;         // the simulator's log
  std::string received;    // every byte the modem received from the program, in order
  std::string sent;        // every byte the modem sent to the program, in order
  std::string sim_stderr;  // the simulator's own messages (scenario errors and the like)
  double seconds = 0;      // real time the run took
};

// Runs the program against the simulator as described above. Never hangs: see time_limit_ms.
RunResult run_with_sim(const SimRun& r);

// Shows bytes readably for failure messages (sim::escape: printable ASCII as is, others escaped).
std::string printable(const std::string& bytes);

// Reads a whole file ("" when it cannot be read) and writes one (creating directories as
// needed; a failure is a test failure).
std::string read_file(const std::string& path);

// The environment (NAME=value) that runs a program under libfaketime from `faketime` on, e.g.
// "2024-01-01 12:00:00 x10" (ten times as fast).
std::vector<std::string> faketime_env(const std::string& faketime);
void write_file(const std::string& path, const std::string& data);

// A fresh scratch directory per test (testkit::ScratchDir: removed afterwards unless the test
// failed, its path is then printed). dir() is meant as the program's working directory.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::string& dir() const { return dir_; }
  // dir() + "/" + name
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) { write_file(path(name), data); }
  std::string read(const std::string& name) const { return read_file(path(name)); }
  // A SimRun for `program` (a file name in BIN_DIR, e.g. "pelk") with cwd = dir().
  SimRun run_of(const std::string& program) const;
  // Lays out an installation in `target` with the built mervo-init and the password 42; on
  // failure the result carries mervo-init's output (kept in init.log).
  ::testing::AssertionResult lay_out_installation(const std::string& target) const;

 private:
  std::unique_ptr<testkit::ScratchDir> scratch_;
  std::string dir_;
};

}  // namespace e2e
