// For tests: run a procedure that may end the program, and see with which exit code.
#pragma once

#include <string>

#include "host/exit.h"

namespace testkit {

// What exit_code returns when the procedure returned instead of ending the program.
constexpr int kReturned = -1;

// Runs `f`; the exit code it ended the program with, or kReturned.
template <typename F>
int exit_code(F&& f) {
  try {
    f();
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
  return kReturned;
}

// Runs `f`, which is to end the program through a line failure (host::LineFailure); the line
// it leaves for the program's main to write, "" when it ended otherwise or returned.
template <typename F>
std::string line_failure(F&& f) {
  try {
    f();
  } catch (const host::LineFailure& e) {
    return e.line;
  } catch (const host::ProgramExit&) {
  }
  return "";
}

}  // namespace testkit
