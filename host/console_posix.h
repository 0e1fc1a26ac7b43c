// The console on Linux: keys from standard input, text to standard output, Ctrl-Break as SIGINT.
//
// Keys. A terminal on standard input is switched to non-canonical mode without echo, so that
// each key press is there at once and is not shown; ISIG stays on, so Ctrl-C still raises
// SIGINT. The old settings come back when the console is destroyed, and also when the process
// dies of a fatal signal (SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT, SIGSEGV, ...). A pipe or a
// file on standard input gives one key per byte, read one byte at a time when the program looks,
// so bytes the program never asked for stay in the pipe. After the end of input there are no
// more keys, and standard input is not looked at again. O_NONBLOCK is never set on standard
// input: the open file is shared with the shell that started us. A program started in the
// background of its terminal leaves the terminal alone and reads no keys from it (touching it
// would stop the program with SIGTTOU or SIGTTIN).
//
// Output goes to standard output with write(2) as soon as it is produced.
//
// Ctrl-Break. The SIGINT handler only sets a flag and writes a byte into a pipe that every wait
// polls (installed without SA_RESTART as well, so that a blocked call returns). The next
// key_pressed, read_key or write sees the flag, writes "^C" and a line end, and ends the program
// with exit code 255.
#pragma once

#include <poll.h>

#include <csignal>
#include <cstdint>
#include <string_view>

#include "host/host.h"

namespace host {

class PosixConsole : public Console {
 public:
  PosixConsole();  // sets up the terminal and the signal handlers
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  bool key_pressed() override;
  uint8_t read_key() override;
  void write(std::string_view text) override;

  // True when a key has been read from standard input and not yet taken by read_key.
  bool key_buffered() const { return have_key_; }
  // The descriptor a wait for keys should poll, or -1 when no key can ever come.
  int keyfd() const;

 private:
  void check_break();
  bool fetch(int timeout_ms);  // reads one key if one comes within the time-out

  bool tty_ = false;       // standard input is our terminal, in our mode
  bool keys_ = true;       // keys can come from standard input at all
  bool eof_ = false;       // the end of input has been seen
  bool have_key_ = false;  // key_ holds a key
  uint8_t key_ = 0;
};

// True once SIGINT has arrived and the console has not yet acted on it.
bool break_pending();

// Waits in poll(2) on up to four descriptors and the Ctrl-Break pipe: the SIGINT handler
// writes a byte into that pipe, so a Ctrl-Break that comes just before the wait still ends it.
// Returns the number of `fds` with events (0 after the time-out, -1 on a break or another
// signal). Returns -1 at once while a break is pending. poll rather than ppoll, because
// libfaketime scales poll time-outs to its clock's speed and leaves ppoll alone.
int poll_or_break(struct pollfd* fds, nfds_t n, int timeout_ms);

// The same for one descriptor (-1: none, only the time-out); *revents gets its events.
bool wait_fd(int fd, short events, int timeout_ms, short* revents);

}  // namespace host
