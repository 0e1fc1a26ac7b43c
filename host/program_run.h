// Running another program in the foreground, as a shell would: found on PATH, its standard
// streams ours, waited for to its end.
#pragma once

#include <string>
#include <vector>

namespace host {

// The full path of the first of `names` that is an executable on PATH ("" when none is).
std::string find_on_path(const std::vector<std::string>& names);

struct ProgramEnd {
  bool started = false;  // false: *error says why
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled
};

// Runs argv[0] (a path) with its arguments and waits for it.
ProgramEnd run_program(const std::vector<std::string>& argv, std::string* error);

}  // namespace host
