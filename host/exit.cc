/*
 * Ends a run by throwing, so that the stack unwinds to a catch.
 */
#include "host/exit.h"

#include <cstdio>

#include "host/host.h"

namespace host {

void exit_program(int code) {
  throw ProgramExit{code};
}

int report(Console& console, const LineFailure& failure) {
  console.write_line(failure.line);
  return failure.code;
}

void run_error(Console& console, int error, Place place) {
  char line[64];
  // The mask prints an error of -1 as 65535; the exit code stays unmasked.
  std::snprintf(line, sizeof line, "Runtime error %03d at %04X:%04X.", error & 0xFFFF,
                place.segment, place.offset);
  console.write_line(line);
  exit_program(error);
}

}  // namespace host
