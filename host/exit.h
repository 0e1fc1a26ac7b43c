// Ending the program. Every end of a run, normal or not, goes through exit_program: it unwinds
// to the program's main with the exit code (so that the console is restored on every path, and
// tests can run a procedure in-process and look at the code).
#pragma once

#include <cstdint>
#include <string>

namespace host {

class Console;

// Thrown by exit_program and caught only in the programs' main (and in tests).
struct ProgramExit {
  int code;
};

[[noreturn]] void exit_program(int code);

// The end of the program because the serial line failed under it: the device went away, or a
// write was held off past its limit (modem/modem_link.h). A recording that is under way
// catches it on the way out to keep (and file) what it received, and rethrows; the program's
// outermost catch then writes `line`, so that it is the last line on the console.
struct LineFailure : ProgramExit {
  std::string line;
};

// Writes the line failure's line and returns its exit code.
int report(Console& console, const LineFailure& failure);

// Where a failed file operation happened, shown as two four-digit hexadecimal numbers: the
// first names the folder of the code, the second the call site within it.
struct Place {
  uint16_t segment;
  uint16_t offset;
};

// The common failure path: the console line "Runtime error NNN at SSSS:OOOO." and the error
// number as exit code. Nothing is cleaned up.
[[noreturn]] void run_error(Console& console, int error, Place place);

}  // namespace host
