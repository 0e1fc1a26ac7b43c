// The pty runner: plays the modem model in real time on a pseudo-terminal for a real program.
//
// It opens a pty master, gives the slave the cooked settings a real serial device has when it
// starts (the program under test must put it into raw mode itself), exports COM<N+1>=<slave> and
// runs the program with it. It keeps a descriptor of the slave open itself, so the program may
// close and reopen its port at will without the master seeing a hang-up; should the master still
// report EIO (no slave open), it waits a little and tries again instead of spinning. Bytes from
// the master go to the model with the time they arrived; the model's output goes to the master as
// fast as the pty takes it. Everything waits in poll: for the master, the program's end (a
// pidfd), the keyboard pipe and the model's next due time.
//
// A pty takes whatever the host writes at once, into a buffer of some 20 kB, where a serial
// line would carry it at its speed out of a kernel buffer of about 4 kB. The runner therefore
// models the line, always: a thread takes the pty's bytes into a queue (the host's transmit
// buffer) as they come and hands the model the bytes at the line rate; while the queue holds
// `host_buffer` bytes, or the modem holds the host with XOFF and the slave has IXON set, it
// stops the slave's output (tcflow TCOOFF on its own slave descriptor, which the host cannot
// see), so the host's writes block as they would on a full serial buffer. The modem's XOFF and
// XON to a host with IXON are that stop, not bytes (its kernel would swallow them); a host
// without IXON gets them as bytes and is delivered on, and the modem's buffer overruns, as it
// would on the real line. The stop follows the host's bytes with the kernel's and the thread's
// delay, so a host that writes in a tight loop on a busy machine can get further ahead.
//
// The runner is three parts: the set-up (pty_setup_posix.h: the pty, its link, the program
// started under the write filter), the host's end of the line in a thread of its own
// (host_gate_posix.h), and the loop here, which hands the model what the line has carried at
// the line rate, takes the model's output to the master, and waits in poll.
//
// The model's line may be any (line.h): the loop also waits for the descriptors the options
// name (`watches`, a network line's sockets) and calls their handlers on its own thread, so a
// line driven by events from outside feeds the model there. Without a program (argv empty) the
// runner serves the pty for whoever opens it (at `link`) until `stop_fd` is readable or the time
// limit has passed. With a program, `stop_fd` sends it SIGTERM, and the line goes on serving it
// until it has ended (killed after 10 s).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/modem_model.h"

namespace sim {

// A descriptor the loop waits for besides its own, and what to do when it is ready (on the
// loop's thread, with the run's time, to which the model has been advanced; the handler may
// call the model and its line).
struct Watch {
  int fd = -1;
  short events = 0;  // POLLIN ...
  std::function<void(short revents, Micros now)> ready;
};

struct RunnerOptions {
  int port = 1;                   // COM<port+1>
  std::string log_path;           // empty: no log
  std::string received_path;      // every byte received, raw
  std::string sent_path;          // every byte sent, raw
  double time_limit = 0;          // seconds; > 0: the run ends then (the program is killed)
  int line_rate = 11520;          // > 0: the host's bytes reach the model at this many bytes/s
  int host_buffer = 4096;         // the host's transmit buffer in bytes (a UART's kernel buffer)
  bool filter_writes = true;      // the host's writes pass through a seccomp filter (see
                                  // host_writes_posix.h), where the kernel allows it
  bool own_stdin = false;         // the program's stdin is a pipe fed by the scenario's keys
                                  // and by our own stdin
  std::vector<std::string> env;   // NAME=VALUE for the program only
  std::vector<std::string> argv;  // the program and its arguments; empty: no program
  std::string link;               // non-empty: a symbolic link to the slave here, for the run
  std::vector<Watch> watches;     // more to wait for (a line's sockets, timers)
  int stop_fd = -1;               // readable: the run ends (the program asked to end first)
};

struct RunnerResult {
  int exit_code = -1;  // the program's; 128+N when killed by signal N; 0 without a program
  bool timed_out = false;
  std::string error;  // set when the pty or the program could not be started
};

RunnerResult run_on_pty(ModemModel& model, const RunnerOptions& o);

}  // namespace sim
