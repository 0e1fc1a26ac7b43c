/*
 * Turns service signals into something a poll can wait for, and lends the serial port and console
 * to the modem dialogue. The handlers set a flag and write a byte into a pipe that wait_for()
 * polls beside the port and the caller's descriptors; wait() reports a signal as false, while
 * idle() throws StopRequested for a stop. open_port() must succeed before serial() is used. The
 * flags and the pipe belong to the process, not to one ServiceHost, and a new host clears the
 * flags.
 */
#include "host/service/service_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/clock_posix.h"
#include "host/dos_files.h"
#include "host/exit.h"
#include "host/serial_posix.h"

namespace host {

namespace {

constexpr size_t kTraceKeep = 4096;

// g_stop holds the signal's number, so 0 means no stop; it stays set until another ServiceHost is
// constructed.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
int g_pipe[2] = {-1, -1};

// Runs in the middle of other code, so it makes no call but write(), which is allowed in a
// handler, and puts errno back for the code it interrupted.
void on_signal(int sig) {
  const int saved = errno;
  if (sig == SIGHUP) {
    g_reload = 1;
  } else {
    g_stop = sig;
  }
  if (g_pipe[1] >= 0) {
    char c = 1;
    // A full pipe makes this fail without blocking, which loses nothing: the bytes already there
    // wake the poll.
    if (::write(g_pipe[1], &c, 1) < 0) {
    }
  }
  errno = saved;
}

void drain_pipe() {
  char buf[64];
  // The read end is non-blocking, so the loop stops when the pipe is empty. One pass may swallow
  // the bytes of several signals; the flags still tell which came.
  while (g_pipe[0] >= 0 && ::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

// The open port as the modem dialogue sees it: every byte read is also kept while a tap is
// set (tap_received), so that what the modem said during the supervisor's own commands (a
// ring that came during the hang-up) is not lost to the wait for "OK".
class ServiceHost::TappedPort : public SerialPort {
 public:
  // Takes a reference to the host's tap_ pointer, not a copy of it, so a later tap_received()
  // works on a wrapper already handed out.
  TappedPort(SerialPort& port, std::string* const& tap) : port_(port), tap_(tap) {}
  bool ready() override { return port_.ready(); }
  uint8_t read() override {
    const uint8_t c = port_.read();
    // Past 65536 bytes the dialogue still gets each byte, but the tap keeps no more.
    if (tap_ && tap_->size() < kTapCap) tap_->push_back(static_cast<char>(c));
    return c;
  }
  void write(uint8_t c) override { port_.write(c); }
  void write(const uint8_t* data, size_t n) override { port_.write(data, n); }
  void set_flow(uint8_t mask) override { port_.set_flow(mask); }
  size_t unsent() override { return port_.unsent(); }
  bool gone() const override { return port_.gone(); }
  void set_write_limit(int seconds) override { port_.set_write_limit(seconds); }
  bool stalled() const override { return port_.stalled(); }

 private:
  static constexpr size_t kTapCap = 1 << 16;
  SerialPort& port_;
  std::string* const& tap_;
};

class ServiceHost::TraceConsole : public Console {
 public:
  bool key_pressed() override { return false; }
  uint8_t read_key() override { return 0; }
  void write(std::string_view text) override {
    trace.append(text);
    // Cut only beyond twice the kept size, so that not every write moves the text: at 8193 bytes
    // the first 4097 go and the last 4096 stay.
    if (trace.size() > 2 * kTraceKeep) trace.erase(0, trace.size() - kTraceKeep);
  }
  std::string trace;
};

ServiceHost::ServiceHost()
    : console_(std::make_unique<TraceConsole>()),
      clock_(std::make_unique<PosixClock>()),
      files_(make_dos_files()) {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns
  // Cleared before the handlers go in, so that a signal arriving right after is not wiped out.
  g_stop = 0;
  g_reload = 0;
  sigaction(SIGTERM, &sa, &old_[0]);
  sigaction(SIGINT, &sa, &old_[1]);
  sigaction(SIGHUP, &sa, &old_[2]);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_[3]);
}

ServiceHost::~ServiceHost() {
  close_port();
  sigaction(SIGTERM, &old_[0], nullptr);
  sigaction(SIGINT, &old_[1], nullptr);
  sigaction(SIGHUP, &old_[2], nullptr);
  sigaction(SIGPIPE, &old_[3], nullptr);
}

Console& ServiceHost::console() {
  return *console_;
}
Clock& ServiceHost::clock() {
  return *clock_;
}
FileSystem& ServiceHost::files() {
  return *files_;
}

// The wrapper is made on first use and handed out again until close_port() destroys it, so a
// reference from here must not be kept beyond that.
SerialPort& ServiceHost::serial(int16_t n) {
  if (!port_ || n != number_) exit_program(kFileNotFound);
  if (!tapped_ || tapped_for_ != port_.get()) {
    tapped_ = std::make_unique<TappedPort>(*port_, tap_);
    tapped_for_ = port_.get();
  }
  return *tapped_;
}

// The old port is closed even if the new one then fails to open. Only a successful open resets
// gone_.
bool ServiceHost::open_port(int16_t n, std::string* error) {
  close_port();
  std::string variable, device;
  int err = 0;
  port_ = PosixSerialPort::open(n, &variable, &device, &err);
  if (!port_) {
    *error = "cannot open " + device + ": " + std::strerror(err);
    return false;
  }
  number_ = n;
  gone_ = false;
  return true;
}

void ServiceHost::close_port() {
  // The wrapper refers to *port_, so it goes first.
  tapped_.reset();
  tapped_for_ = nullptr;
  port_.reset();
  number_ = -1;
}

bool ServiceHost::wait(bool port, std::vector<pollfd>* fds, int timeout_ms) {
  return wait_for(port, fds, timeout_ms, true);
}

// The polled list is the port, if any, then the caller's descriptors, then the signal pipe. With a
// port and two descriptors these are entries 0, 1 to 2 and 3, and `first` is 1.
bool ServiceHost::wait_for(bool port, std::vector<pollfd>* fds, int timeout_ms, bool stop_ends) {
  std::vector<pollfd> all;
  int portfd = -1;
  if (port && port_) {
    if (port_->buffered()) return true;
    portfd = port_->poll_fd();
    if (portfd < 0) gone_ = true;
  }
  if (portfd >= 0) all.push_back({portfd, POLLIN, 0});
  const size_t first = all.size();
  if (fds) all.insert(all.end(), fds->begin(), fds->end());
  if (g_pipe[0] >= 0) all.push_back({g_pipe[0], POLLIN, 0});
  // An earlier wait may have drained the stop's byte, so the flag is checked too. A signal that
  // comes between this check and the poll leaves its byte in the pipe and ends the poll at once.
  if (stop_ends && g_stop) return false;
  int r = ::poll(all.data(), all.size(), timeout_ms);
  // Also taken when a handler interrupts the poll; its byte is still in the pipe then, so the next
  // poll returns at once as well.
  if (r < 0) return false;
  // A hang-up reported together with input is not noted yet: the last bytes are to be read first.
  if (portfd >= 0 && (all[0].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
      !(all[0].revents & POLLIN)) {
    port_->mark_hungup();
    gone_ = true;
  }
  if (fds) {
    for (size_t i = 0; i < fds->size(); ++i) (*fds)[i].revents = all[first + i].revents;
  }
  if (g_pipe[0] >= 0 && (all.back().revents & POLLIN)) {
    drain_pipe();
    return false;
  }
  return true;
}

void ServiceHost::idle(const Wake& w) {
  if (stop_interrupts_ && g_stop) throw StopRequested{};
  if (!w.port && !w.second && !w.timeout && w.ms < 0 && w.fd < 0) return;
  // As the programs' host waits (posix_host.cc): the soonest of the times named, none at all
  // when none is named; a time-out far ahead also ends when the clock is set. There are no
  // keys here, and the port is not read in batches.
  int timeout = -1;
  // Keeps the smallest time, -1 standing for none: 400 and then 250 leave 250.
  auto sooner = [&timeout](int ms) {
    if (timeout < 0 || ms < timeout) timeout = ms;
  };
  if (w.second) sooner(PosixClock::ms_to_next_second());
  if (w.timeout) sooner(PosixClock::ms_to_expiry(*w.timeout));
  if (w.ms >= 0) sooner(w.ms);
  // A port that is closed or gone cannot wake the poll, so the wait is cut at the next second and
  // the caller gets to look again.
  if (w.port && (!port_ || port_->gone())) sooner(PosixClock::ms_to_next_second());
  std::vector<pollfd> fds;
  if (w.fd >= 0) fds.push_back({w.fd, POLLIN, 0});
  // Added last, so that fds.back() below is this descriptor. Waits of a second or less do without
  // it.
  const int clock_fd = timeout > 1000 ? PosixClock::clock_change_fd() : -1;
  if (clock_fd >= 0) fds.push_back({clock_fd, POLLIN, 0});
  if (fds.empty() && !w.port && timeout < 0) return;
  // With stop_interrupts_ off, a stop already noted does not keep this from polling.
  wait_for(w.port != nullptr, &fds, timeout, stop_interrupts_);
  if (clock_fd >= 0 && fds.back().revents) PosixClock::clock_change_seen();
  if (stop_interrupts_ && g_stop) throw StopRequested{};
}

bool ServiceHost::stop_requested() const {
  return g_stop != 0;
}
int ServiceHost::stop_signal() const {
  return g_stop;
}
std::string ServiceHost::stop_signal_name() const {
  return strsignal(g_stop);
}
bool ServiceHost::take_reload() {
  if (!g_reload) return false;
  // Several SIGHUPs before this call count as one.
  g_reload = 0;
  return true;
}
std::string ServiceHost::take_trace() {
  std::string t;
  t.swap(console_->trace);
  return t;
}

int64_t steady_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace host
