// The real host: the parts of serial_posix.h, console_posix.h and clock_posix.h, the DOS file
// names of dos_files.h, and the wait that blocks in poll.
#include "host/dos/posix_host.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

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

  // Blocks in poll until the port or standard input has something, the time-out, the next
  // second or the given milliseconds come, the clock is set, or Ctrl-Break comes.
  void idle(const Wake& w) override {
    if (!w.port && !w.keys && !w.second && w.ms < 0 && !w.timeout && w.fd < 0) return;
    auto* port = dynamic_cast<PosixSerialPort*>(w.port);
    if (port && port->buffered()) return;
    if (w.keys && console_.key_buffered()) return;

    int timeout = -1;  // milliseconds; -1: none
    auto sooner = [&timeout](int ms) {
      if (timeout < 0 || ms < timeout) timeout = ms;
    };
    if (w.second) sooner(PosixClock::ms_to_next_second());
    if (w.timeout) sooner(PosixClock::ms_to_expiry(*w.timeout));
    if (w.ms >= 0) sooner(w.ms);
    // While bytes keep coming, sleep without the port and take them in one batch afterwards.
    const bool gather = port && w.gather_ms > 0 && port->flowing();
    if (gather) {
      sooner(w.gather_ms);
      port->start_gathering();
    }

    struct pollfd fds[4];
    nfds_t nfds = 0;
    int port_fd = port && !gather ? port->poll_fd() : -1;
    if (port_fd >= 0) fds[nfds++] = {port_fd, POLLIN, 0};
    int key_fd = w.keys ? console_.keyfd() : -1;
    if (key_fd >= 0) fds[nfds++] = {key_fd, POLLIN, 0};
    if (w.fd >= 0) fds[nfds++] = {w.fd, POLLIN, 0};
    // A time-out far ahead is computed from the clock as it reads now; if the clock is set
    // meanwhile, the loop must look again.
    int clock_fd = timeout > 1000 ? PosixClock::clock_change_fd() : -1;
    if (clock_fd >= 0) fds[nfds++] = {clock_fd, POLLIN, 0};
    // When nothing named can ever come (a gone port, the end of input) the next second stands
    // in, so that the loop neither hangs for ever nor spins.
    const bool port_gone = port && !gather && port_fd < 0;
    if ((nfds == 0 && timeout < 0) || port_gone) sooner(PosixClock::ms_to_next_second());
    int n = poll_or_break(fds, nfds, timeout);
    if (n <= 0) return;
    if (port_fd >= 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(fds[0].revents & POLLIN)) {
      port->mark_hungup();
    }
    if (clock_fd >= 0 && fds[nfds - 1].revents) PosixClock::clock_change_seen();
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

int run_on_posix_host(int argc, char** argv, const char* name, const char* help,
                      const std::function<int(Host&)>& run) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(help, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n", name, MERVO_VERSION);
    return 0;
  }
  try {
    std::unique_ptr<Host> h = make_posix_host();
    return run(*h);
  } catch (const ProgramExit& e) {
    return e.code;  // an end while the host was being built
  }
}

}  // namespace host
