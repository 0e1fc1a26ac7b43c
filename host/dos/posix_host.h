// The real host on Linux: the serial device named by COM<N+1> (or /dev/ttyS<N>) in raw mode,
// standard input as the keyboard, standard output as the screen, the local time of day, and
// DOS names on the host's file system. See doc/host.md for how each piece meets Linux.
#pragma once

#include <functional>
#include <memory>

#include "host/host.h"

namespace host {

// Builds the real host. It puts a terminal on standard input into non-canonical, no-echo mode
// and installs the SIGINT handler that stands for Ctrl-Break; destroying it restores the
// terminal (the programs' main destroys it on every path).
std::unique_ptr<Host> make_posix_host();

// The whole of a program's main: a lone --help prints `help`, a lone --version prints `name`
// and the version, both answered before the host is built (no port opened, the console left
// as it is); otherwise `run` on the real host gives the exit code, as does an end while the
// host is being built. The host is destroyed before this returns, which restores the console.
int run_on_posix_host(int argc, char** argv, const char* name, const char* help,
                      const std::function<int(Host&)>& run);

}  // namespace host
