// The pty runner's set-up: the pseudo-terminal with a serial device's first settings, an
// optional link to its slave, and the program started on it under the write filter.
//
// Each holder closes what it holds when it goes, so a set-up that fails half-way leaves
// nothing open behind it.
#pragma once

#include <sys/types.h>

#include <string>

#include "sim/pty_runner_posix.h"

namespace sim {

struct Pty {
  int master = -1;
  int slave = -1;  // held open for the whole run (see pty_runner_posix.h)
  int watch = -1;  // inotify on the slave: the host's opens and closes (-1: not available)
  std::string name;
  std::string link;  // the symbolic link made to the slave, removed at the end
  Pty() = default;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();
};

// Opens the pty, gives the slave the settings of a serial device nobody has configured yet and
// makes `link` (if not empty) point at it; on failure returns false with *error set.
bool open_pty(Pty* pty, const std::string& link, std::string* error);

// How many descriptors other processes hold on `path` (the slave).
int holders(const std::string& path);

struct Program {
  pid_t pid = -1;
  int pidfd = -1;     // -1: the kernel has none; the loop then looks every 50 ms
  int keys = -1;      // the write end of the program's standard input (own_stdin)
  int listener = -1;  // the write filter's, until a HostGate takes it
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();
};

// Starts o.argv with COM<port+1> naming the slave, under the write filter where the kernel
// allows it; on failure returns false with *error set.
bool start_program(const RunnerOptions& o, const Pty& pty, Program* p, std::string* error);

}  // namespace sim
