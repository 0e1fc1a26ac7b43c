#include "host/serial_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/clock_posix.h"
#include "host/console_posix.h"
#include "host/port_name.h"

namespace host {

namespace {

// SIGIOs so far. One count for all ports: SIGIO does not say which device it is for, so each
// port compares the count with the one it noted before its own last read.
std::atomic<unsigned> g_arrivals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "the SIGIO handler needs it");
bool g_handler_installed = false;

void on_sigio(int) {
  g_arrivals.fetch_add(1, std::memory_order_relaxed);
}

// Installs the counting handler, once per process. False when SIGIO already has a handler of
// someone else's: that is left alone, and the ports read at every look.
bool install_sigio_handler() {
  if (g_handler_installed) return true;
  struct sigaction old;
  if (::sigaction(SIGIO, nullptr, &old) != 0) return false;
  if ((old.sa_flags & SA_SIGINFO) || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
    return false;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_sigio;
  sa.sa_flags = SA_RESTART;  // reads and writes go on; poll and nanosleep return EINTR and
                             // their callers loop
  if (::sigaction(SIGIO, &sa, nullptr) != 0) return false;
  g_handler_installed = true;
  return true;
}

// Asks the kernel for a SIGIO to this process whenever input arrives on `fd`. False (and the
// descriptor as it was) where that does not take.
bool signal_arrivals(int fd) {
  if (!install_sigio_handler()) return false;
  if (::fcntl(fd, F_SETOWN, ::getpid()) != 0) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_ASYNC) != 0) return false;
  // Some devices accept the flag without a way to signal (it then does not stick).
  int now = ::fcntl(fd, F_GETFL);
  if (now >= 0 && (now & O_ASYNC)) return true;
  ::fcntl(fd, F_SETFL, flags);
  return false;
}

}  // namespace

std::unique_ptr<PosixSerialPort> PosixSerialPort::open(int n, std::string* variable,
                                                       std::string* device, int* err,
                                                       Arrivals arrivals) {
  *variable = port_variable(n);
  *device = port_device(n);
  int fd;
  do {
    fd = ::open(device->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  struct termios t;
  bool tty = ::tcgetattr(fd, &t) == 0;
  if (tty) {
    // Raw mode by hand rather than cfmakeraw, to say exactly what changes; the speed fields
    // are not touched.
    t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                   IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
    t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = 0x11;  // XON and XOFF, for when set_flow turns them on
    t.c_cc[VSTOP] = 0x13;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
      *err = errno;
      ::close(fd);
      return nullptr;
    }
  }
  // Anything else (a FIFO, /dev/null) is used as it is: handy for trying things out. Only a
  // tty is asked for SIGIO: every tty driver can raise it.
  bool signalled = tty && arrivals == Arrivals::kSignal && signal_arrivals(fd);
  return std::unique_ptr<PosixSerialPort>(new PosixSerialPort(fd, tty, signalled));
}

PosixSerialPort::~PosixSerialPort() {
  // No more SIGIO from this device. HUPCL is off, so closing leaves DTR and the connection as
  // they are.
  if (signalled_) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_ASYNC);
  }
  ::close(fd_);
}

void PosixSerialPort::set_async(bool on) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, on ? (flags | O_ASYNC) : (flags & ~O_ASYNC));
}

void PosixSerialPort::start_gathering() {
  if (signalled_ && !gathering_) set_async(false);
  gathering_ = true;
}

void PosixSerialPort::fill() {
  if (buffered()) return;
  head_ = tail_ = 0;
  const bool batch = gathering_;  // this read takes what a gathering sleep let pile up
  if (gathering_) {
    gathering_ = false;
    if (signalled_) set_async(true);  // before the read: a byte after it raises SIGIO again
  }
  // The count is noted before the read: a byte that arrives after this point raises a SIGIO
  // that the next look sees, even if this read already took the byte.
  seen_ = g_arrivals.load(std::memory_order_relaxed);
  look_again_ = false;
  ssize_t r = ::read(fd_, buf_, sizeof buf_);
  if (r > 0) {
    tail_ = static_cast<size_t>(r);
    flowing_ = true;
    if (tail_ == sizeof buf_) look_again_ = true;  // the device may hold more
  } else if (r < 0 && errno == EINTR) {
    look_again_ = true;
  } else if (r < 0 && errno == EAGAIN) {
    if (batch) flowing_ = false;  // a whole gathering sleep brought nothing: gone quiet
  } else {
    // 0 from a tty, or EIO: the other end is gone (a closed pty master, an unplugged modem).
    hung_up_ = true;
  }
}

bool PosixSerialPort::ready() {
  if (buffered()) return true;
  if (hung_up_) return false;  // nothing more will come
  // Nothing arrived since the last read: no need to ask the device.
  if (signalled_ && !look_again_ && !gathering_ &&
      g_arrivals.load(std::memory_order_relaxed) == seen_) {
    return false;
  }
  fill();
  return buffered();
}

uint8_t PosixSerialPort::read() {
  for (fill(); !buffered(); fill()) {
    // Callers ask after ready() said yes; otherwise wait for a byte, while one can come.
    if (hung_up_) return 0;
    if (break_pending()) return 0;  // the program ends at its next console call
    short revents = 0;
    if (wait_fd(fd_, POLLIN, -1, &revents) && (revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(revents & POLLIN)) {
      hung_up_ = true;
    }
  }
  return buf_[head_++];
}

void PosixSerialPort::write(uint8_t c) {
  write(&c, 1);
}

void PosixSerialPort::write(const uint8_t* data, size_t n) {
  stalled_ = false;
  if (hung_up_) return;  // the device is gone: the bytes have nowhere to go
  Timeout held;          // since when the device has taken nothing
  bool waiting = false;
  bool refused_after_pollout = false;
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd_, data + done, n - done);
    if (r > 0) {
      done += static_cast<size_t>(r);  // a short write: the rest follows, in order
      waiting = false;
      refused_after_pollout = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      hung_up_ = true;  // EIO: the device is gone
      return;
    }
    // The device cannot take more now (full buffer, or output held by the modem's XOFF): wait
    // until it can, or until the write limit has passed without progress. A Ctrl-Break ends
    // the wait; the program ends at its next console call.
    int timeout = -1;
    if (write_limit_ != kNoWriteLimit) {
      if (!waiting) {
        held = Timeout{PosixClock().now().day_second(), write_limit_};
        waiting = true;
      }
      timeout = PosixClock::ms_to_expiry(held);
      if (timeout == 0) {
        stalled_ = true;
        return;
      }
    }
    short revents = 0;
    if (!wait_fd(fd_, POLLOUT, timeout, &revents) && break_pending()) return;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      hung_up_ = true;
      return;
    }
    // A pseudo-terminal whose output is stopped says POLLOUT all the same: a write that
    // follows such an answer and takes nothing again waits a moment rather than spin.
    if (revents & POLLOUT) {
      if (refused_after_pollout) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
      refused_after_pollout = true;
    }
  }
}

size_t PosixSerialPort::write_some(const uint8_t* data, size_t n) {
  stalled_ = false;
  if (hung_up_ || n == 0) return n;  // gone: the bytes have nowhere to go
  for (;;) {
    ssize_t r = ::write(fd_, data, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    hung_up_ = true;  // EIO: the device is gone
    return n;
  }
}

size_t PosixSerialPort::unsent() {
  if (!tty_) return 0;
  int n = 0;
  if (::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

void PosixSerialPort::set_flow(uint8_t mask) {
  if (!tty_) return;
  struct termios t;
  if (::tcgetattr(fd_, &t) != 0) return;
  auto set = [](bool on, tcflag_t& field, tcflag_t bit) {
    if (on) {
      field |= bit;
    } else {
      field &= ~bit;
    }
  };
  set(mask & 0x01, t.c_iflag, IXON);
  set(mask & 0x02, t.c_cflag, CRTSCTS);
  set(mask & 0x08, t.c_iflag, IXOFF);
  ::tcsetattr(fd_, TCSANOW, &t);
  if (!(mask & 0x01)) {
    // An XOFF the modem sent while IXON was on leaves our output stopped, and turning IXON off
    // does not always start it again (the line discipline may still be handling that XOFF).
    // Suspending and resuming the output clears any stop, as the old driver did when its
    // transmit flow control was turned off.
    ::tcflow(fd_, TCOOFF);
    ::tcflow(fd_, TCOON);
  }
}

}  // namespace host
