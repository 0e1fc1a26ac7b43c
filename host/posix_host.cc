// The real host: the parts of serial_posix.h, console_posix.h and clock_posix.h, the DOS file
// names of dos_files.h, and the wait that blocks in poll.
#include "host/posix_host.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/clock_posix.h"
#include "host/console_posix.h"
#include "host/dos_files.h"
#include "host/exit.h"
#include "host/places.h"
#include "host/serial_posix.h"

namespace host {

namespace {

class PosixHost : public Host {
 public:
  PosixHost() : files_(make_dos_files()) {}

  Console& console() override { return console_; }
  Clock& clock() override { return clock_; }
  FileSystem& files() override { return *files_; }

  SerialPort& serial(int16_t n) override {
    auto& port = ports_[n];
    if (!port) {
      std::string variable, device;
      int err = 0;
      port = PosixSerialPort::open(n, &variable, &device, &err);
      if (!port) {
        ports_.erase(n);
        char line[512];
        std::snprintf(line, sizeof line, "Cannot open serial port %s (%s): %s", variable.c_str(),
                      device.c_str(), std::strerror(err));
        console_.write_line(line);
        run_error(console_, dos_error(err), kSerialOpenPlace);
      }
    }
    return *port;
  }

  // Blocks in poll until the port or standard input has something, the second changes, the
  // given milliseconds have passed or Ctrl-Break comes.
  void idle(const Wake& w) override {
    if (!w.port && !w.keys && !w.second && w.ms < 0) return;
    auto* port = dynamic_cast<PosixSerialPort*>(w.port);
    if (port && port->buffered()) return;
    if (w.keys && console_.key_buffered()) return;

    struct pollfd fds[2];
    nfds_t nfds = 0;
    int port_fd = port ? port->poll_fd() : -1;
    if (port_fd >= 0) fds[nfds++] = {port_fd, POLLIN, 0};
    int keyfd = w.keys ? console_.keyfd() : -1;
    if (keyfd >= 0) fds[nfds++] = {keyfd, POLLIN, 0};
    // Without the second, the wait is for the port or a key alone. When neither can come (a
    // hung-up port, the end of input) the next second stands in, so the loop neither hangs
    // for ever nor spins.
    bool timed = w.second || (nfds == 0 && w.ms < 0) || (w.port && port_fd < 0);
    int timeout = timed ? PosixClock::ms_to_next_second() : -1;
    if (w.ms >= 0 && (timeout < 0 || w.ms < timeout)) timeout = w.ms;
    int n = poll_or_break(fds, nfds, timeout);
    if (n > 0 && port_fd >= 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(fds[0].revents & POLLIN)) {
      port->mark_hungup();
    }
  }

 private:
  PosixConsole console_;
  PosixClock clock_;
  std::unique_ptr<FileSystem> files_;
  std::map<int16_t, std::unique_ptr<PosixSerialPort>> ports_;
};

}  // namespace

std::unique_ptr<Host> make_posix_host() {
  return std::make_unique<PosixHost>();
}

}  // namespace host
