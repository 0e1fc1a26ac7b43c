// Ending the program. Every end of a run, normal or not, goes through exitprogram: it unwinds
// to the program's main with the exit code (so that the console is restored on every path, and
// tests can run a procedure in-process and look at the code).
#pragma once

#include <cstdint>

namespace host {

class Console;

// Thrown by exitprogram and caught only in the programs' main (and in tests).
struct ProgramExit {
  int code;
};

[[noreturn]] void exitprogram(int code);

// Where a failed file operation happened, shown as two four-digit hexadecimal numbers: the
// first names the folder of the code, the second the call site within it.
struct Place {
  uint16_t segment;
  uint16_t offset;
};

// The common failure path: the console line "Runtime error NNN at SSSS:OOOO." and the error
// number as exit code. Nothing is cleaned up.
[[noreturn]] void runerror(Console& console, int error, Place place);

}  // namespace host
