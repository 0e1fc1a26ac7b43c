#include "host/console_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "host/exit.h"

namespace host {

namespace {

volatile sig_atomic_t g_break = 0;
int g_break_pipe[2] = {-1, -1};  // the SIGINT handler writes here; waits poll the read end

// The terminal settings to put back, reachable from a signal handler.
struct termios g_saved_termios;
volatile sig_atomic_t g_termios_saved = 0;

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT,
                                 SIGSEGV, SIGBUS, SIGFPE,  SIGILL};
struct sigaction g_old_int;
struct sigaction g_old_fatal[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void restore_terminal() {
  if (g_termios_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

void on_sigint(int) {
  int saved_errno = errno;
  g_break = 1;
  if (g_break_pipe[1] >= 0) {
    char c = 1;
    (void)!::write(g_break_pipe[1], &c, 1);  // a full pipe has a byte waiting anyway
  }
  errno = saved_errno;
}

void drain_break_pipe() {
  char buf[64];
  if (g_break_pipe[0] < 0) return;
  while (::read(g_break_pipe[0], buf, sizeof buf) > 0) {
  }
}

// Puts the terminal back, then dies of the same signal (SA_RESETHAND restored the default).
void on_fatal(int sig) {
  int saved_errno = errno;
  restore_terminal();
  errno = saved_errno;
  ::raise(sig);
}

}  // namespace

bool break_pending() {
  return g_break != 0;
}

int poll_or_break(struct pollfd* fds, nfds_t n, int timeout_ms) {
  if (g_break) return -1;
  struct pollfd all[5];
  nfds_t k = 0;
  for (; k < n && k < 4; ++k) all[k] = fds[k];
  if (g_break_pipe[0] >= 0) all[k++] = {g_break_pipe[0], POLLIN, 0};
  int r = ::poll(all, k, timeout_ms);
  if (r < 0 || g_break) return -1;
  int ready = 0;
  for (nfds_t i = 0; i < n && i < 4; ++i) {
    fds[i].revents = all[i].revents;
    if (all[i].revents) ++ready;
  }
  return ready;
}

bool wait_fd(int fd, short events, int timeout_ms, short* revents) {
  struct pollfd p = {fd, events, 0};
  int n = poll_or_break(&p, fd >= 0 ? 1 : 0, timeout_ms);
  *revents = n > 0 ? p.revents : 0;
  return n > 0;
}

PosixConsole::PosixConsole() {
  g_break = 0;
  if (g_break_pipe[0] < 0 && ::pipe2(g_break_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    g_break_pipe[0] = g_break_pipe[1] = -1;  // waits then only end on EINTR
  }
  drain_break_pipe();
  if (::isatty(STDIN_FILENO)) {
    // In the background of our own terminal, tcsetattr would stop us with SIGTTOU and a read
    // with SIGTTIN. tcgetpgrp fails on a terminal that is not our controlling one: that is
    // ours to use.
    pid_t fg = ::tcgetpgrp(STDIN_FILENO);
    if (fg != -1 && fg != ::getpgrp()) {
      keys_ = false;
    } else if (::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
      g_termios_saved = 1;
      struct termios t = g_saved_termios;
      t.c_lflag &= ~(ICANON | ECHO | ECHONL);
      t.c_lflag |= ISIG;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
      tty_ = true;
    }
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_sigint;
  sa.sa_flags = 0;  // no SA_RESTART: a blocked poll must return
  ::sigaction(SIGINT, &sa, &g_old_int);

  sa.sa_handler = on_fatal;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    ::sigaction(kFatalSignals[i], &sa, &g_old_fatal[i]);
  }
}

PosixConsole::~PosixConsole() {
  restore_terminal();
  g_termios_saved = 0;
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    ::sigaction(kFatalSignals[i], &g_old_fatal[i], nullptr);
  }
  ::sigaction(SIGINT, &g_old_int, nullptr);
}

void PosixConsole::check_break() {
  if (!g_break) return;
  g_break = 0;
  drain_break_pipe();
  static const char kCaret[] = "^C\r\n";
  size_t done = 0;
  while (done < sizeof kCaret - 1) {
    ssize_t r = ::write(STDOUT_FILENO, kCaret + done, sizeof kCaret - 1 - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  exit_program(255);
}

int PosixConsole::keyfd() const {
  return (keys_ && !eof_) ? STDIN_FILENO : -1;
}

bool PosixConsole::fetch(int timeout_ms) {
  if (have_key_) return true;
  if (keyfd() < 0) return false;
  short revents;
  if (!wait_fd(STDIN_FILENO, POLLIN, timeout_ms, &revents)) return false;  // nothing, or a break
  if (revents & POLLNVAL) {
    eof_ = true;  // standard input is closed
    return false;
  }
  // One byte per key: whatever the program does not ask for stays where it is.
  uint8_t c;
  ssize_t r = ::read(STDIN_FILENO, &c, 1);
  if (r == 1) {
    key_ = c;
    have_key_ = true;
    return true;
  }
  if (r == 0 || (errno != EINTR && errno != EAGAIN)) eof_ = true;  // end of input, or hung up
  return false;
}

bool PosixConsole::key_pressed() {
  check_break();
  return fetch(0);
}

uint8_t PosixConsole::read_key() {
  check_break();
  // Callers ask after key_pressed() said yes; otherwise wait for a key, while one can come.
  while (!fetch(-1)) {
    check_break();
    if (keyfd() < 0) return 0;
  }
  have_key_ = false;
  return key_;
}

void PosixConsole::write(std::string_view text) {
  check_break();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t r = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      // Someone else made standard output non-blocking: wait until it takes more.
      short revents;
      wait_fd(STDOUT_FILENO, POLLOUT, -1, &revents);
    } else {
      return;  // the screen is gone; the program carries on without it
    }
  }
}

}  // namespace host
