// mervo-line: one process per modem that answers a telephone line around the clock.
//
//   start: settings, the device's UUCP lock, the modem initialised
//   wait:  asleep in the kernel until the modem says something or a signal comes; rings are
//          counted and caller ID collected
//   call:  at the chosen ring the port is let go and mervo runs in the installation directory
//          (the device in its COMn variable), with the message store's lock held shared, its
//          console output gathered, within a time limit
//   after: the modem is put back on-hook, the filed messages are found in the mailbox
//          directories, the call is logged, the new-message hook runs for each message (in the
//          background, within its own time limit), and the line waits again
//
// SIGTERM and SIGINT end the line (a call in progress is ended first), SIGHUP reads the
// settings again between calls. doc/line.md describes the settings, the log and the hook.
#pragma once

#include <string>

namespace line {

// Exit codes: modem/exitcodes.h (kLine...).

struct Options {
  std::string device;     // "/dev/ttyUSB0", "COM2", or "" for the setting
  std::string dir = ".";  // the installation directory
  int calls = 0;          // end after this many calls (0: never)
};

// The whole run; returns the exit code.
int run_line(const Options& options);

// Parses the command line. Returns -1 to go on, else the exit code (after --help, --version
// or a usage error, with the text written to *out).
int parse_options(int argc, const char* const* argv, Options* options, std::string* out);

}  // namespace line
