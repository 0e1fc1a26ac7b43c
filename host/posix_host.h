// The real host on Linux: the serial device named by COM<N+1> (or /dev/ttyS<N>) in raw mode,
// standard input as the keyboard, standard output as the screen, the local time of day, and
// DOS names on the host's file system. See doc/host.md for how each piece meets Linux.
#pragma once

#include <memory>

#include "host/host.h"

namespace host {

// Builds the real host. It puts a terminal on standard input into non-canonical, no-echo mode
// and installs the SIGINT handler that stands for Ctrl-Break; destroying it restores the
// terminal (the programs' main destroys it on every path).
std::unique_ptr<Host> make_posix_host();

}  // namespace host
