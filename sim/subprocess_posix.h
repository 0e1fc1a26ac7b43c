// Running a helper program with pipes on all three standard streams and a time limit.
//
// The end-to-end harness starts modemsim through this: the child runs in a process group of its
// own (so that a run that overstays its time limit is ended together with the program under
// test that modemsim started), its standard input is fed from a pipe (bytes up front, then
// bytes at chosen moments, then end of input), and its standard output and error are collected
// while it runs. Waiting uses poll; nothing spins.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct TimedInput {
  int delay_ms = 0;  // from the start of the child
  std::string bytes;
};

struct SubprocessSpec {
  std::vector<std::string> argv;        // argv[0] is the program path
  std::string cwd;                      // empty: inherit
  std::string stdin_bytes;              // written at once
  std::vector<TimedInput> timed_stdin;  // written later; stdin is closed after the last
  int time_limit_ms = 20000;            // then the whole process group is killed
};

struct SubprocessResult {
  int exit_code = -1;  // exit status; 128+N when ended by signal N
  bool killed_at_limit = false;
  std::string out, err;
  double seconds = 0;
};

// Runs the child to its end (or the time limit). Throws std::runtime_error when it cannot be
// started at all.
SubprocessResult run_subprocess(const SubprocessSpec& spec);

}  // namespace sim
