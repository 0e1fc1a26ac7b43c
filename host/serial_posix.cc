#include "host/serial_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/clock_posix.h"
#include "host/console_posix.h"

namespace host {

std::unique_ptr<PosixSerialPort> PosixSerialPort::open(int n, std::string* variable,
                                                       std::string* device, int* err) {
  *variable = "COM" + std::to_string(n + 1);
  const char* env = std::getenv(variable->c_str());
  *device = (env && *env) ? env : "/dev/ttyS" + std::to_string(n);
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
    t.c_cc[VSTART] = 0x11;  // XON and XOFF, for when setflow turns them on
    t.c_cc[VSTOP] = 0x13;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
      *err = errno;
      ::close(fd);
      return nullptr;
    }
  }
  // Anything else (a FIFO, /dev/null) is used as it is: handy for trying things out.
  return std::unique_ptr<PosixSerialPort>(new PosixSerialPort(fd, tty));
}

PosixSerialPort::~PosixSerialPort() {
  // HUPCL is off, so this leaves DTR and the connection as they are.
  ::close(fd_);
}

void PosixSerialPort::fill() {
  if (buffered()) return;
  head_ = tail_ = 0;
  ssize_t r = ::read(fd_, buf_, sizeof buf_);
  if (r > 0) {
    tail_ = static_cast<size_t>(r);
    hungup_ = false;
  } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
    // 0 from a tty, or EIO: the other end is gone (a closed pty master, an unplugged modem).
    hungup_ = true;
  }
}

bool PosixSerialPort::ready() {
  fill();
  return buffered();
}

uint8_t PosixSerialPort::read() {
  for (fill(); !buffered(); fill()) {
    // Callers ask after ready() said yes; otherwise wait for a byte. A hung-up device is
    // looked at again once a second instead of being polled.
    if (break_pending()) return 0;  // the program ends at its next console call
    short revents = 0;
    if (hungup_) {
      wait_fd(-1, 0, PosixClock::ms_to_next_second(), &revents);
    } else if (wait_fd(fd_, POLLIN, -1, &revents) && (revents & (POLLHUP | POLLERR | POLLNVAL)) &&
               !(revents & POLLIN)) {
      hungup_ = true;
    }
  }
  return buf_[head_++];
}

void PosixSerialPort::write(uint8_t c) {
  for (;;) {
    ssize_t r = ::write(fd_, &c, 1);
    if (r == 1) return;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return;  // the device is gone: the byte has nowhere to go
    // The device cannot take it now (full buffer, or output held by the modem's XOFF): wait
    // until it can. A Ctrl-Break ends the wait; the program ends at its next console call.
    short revents = 0;
    if (!wait_fd(fd_, POLLOUT, -1, &revents) && break_pending()) return;
    if (revents & (POLLERR | POLLNVAL)) return;
  }
}

void PosixSerialPort::setflow(uint8_t mask) {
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
