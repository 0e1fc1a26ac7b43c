// The host of a supervisor that runs unattended for days (mervo-line): no keyboard, no
// Ctrl-Break, a serial port that it opens and closes around the programs it runs, and waits that
// end on the signals a service gets (SIGTERM and SIGINT: stop; SIGHUP: read the settings again)
// as well as on the port and on the descriptors the caller names. A wait names no time unless
// the caller gives one, so a supervisor that waits for a ring sleeps in the kernel until the
// modem sends something or a signal comes.
#pragma once

#include <poll.h>
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class PosixSerialPort;

// Thrown out of a wait of the modem dialogue once SIGTERM or SIGINT has come, so that a
// dialogue in progress ends at once.
struct StopRequested {};

class ServiceHost : public Host {
 public:
  // Installs the handlers of SIGTERM, SIGINT and SIGHUP (they only note the signal and wake
  // the wait) and ignores SIGPIPE (a reader that went away must not end the service).
  ServiceHost();
  ~ServiceHost() override;  // puts the signals' old handling back

  // The console takes the modem dialogue's trace (what was sent and received) into a buffer
  // of the last few kilobytes, for messages about a modem that does not answer; it has no keys.
  Console& console() override;
  Clock& clock() override;
  FileSystem& files() override;
  // The open port (open_port first); any other number, or none open, throws ProgramExit(2).
  SerialPort& serial(int16_t port) override;
  // Blocks until the port has something, a service signal came, or the second changes (when
  // named). Throws StopRequested once a stop has been asked for.
  void idle(const Wake& w) override;

  // Opens port n (the device named by COM<n+1>), in raw mode. False with a reason on failure.
  bool open_port(int16_t n, std::string* error);
  void close_port();
  bool port_open() const { return port_ != nullptr; }
  // True once a wait saw the device hang up (an unplugged USB modem, a closed pty).
  bool port_gone() const { return gone_; }

  // Waits for the open port (when `port`), the descriptors in `fds`, a service signal, or
  // `timeout_ms` milliseconds (-1: no limit). Fills each revents; returns false when the wait
  // ended for a signal.
  bool wait(bool port, std::vector<pollfd>* fds, int timeout_ms);

  // While false, waits of the modem dialogue no longer end for a stop: the hang-up on the way
  // out must be answered whatever came.
  void set_stop_interrupts(bool on) { stop_interrupts_ = on; }

  bool stop_requested() const;
  int stop_signal() const;               // the signal that asked for the stop
  std::string stop_signal_name() const;  // its name ("Terminated")
  bool take_reload();                    // true once per SIGHUP
  std::string take_trace();              // the dialogue's trace since the last call
  // While `sink` is set, every byte read from the port through serial() is also appended to
  // it (up to 64 KiB); null ends that.
  void tap_received(std::string* sink) { tap_ = sink; }

 private:
  class TraceConsole;
  class TappedPort;
  // The wait; a pending stop ends it at once unless `stop_ends` is false.
  bool wait_for(bool port, std::vector<pollfd>* fds, int timeout_ms, bool stop_ends);
  std::unique_ptr<TraceConsole> console_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<FileSystem> files_;
  std::unique_ptr<PosixSerialPort> port_;
  std::unique_ptr<TappedPort> tapped_;
  const PosixSerialPort* tapped_for_ = nullptr;  // the port tapped_ wraps
  std::string* tap_ = nullptr;
  int16_t number_ = -1;
  bool gone_ = false;
  bool stop_interrupts_ = true;
  struct sigaction old_[4];  // SIGTERM, SIGINT, SIGHUP, SIGPIPE as they were
};

// Milliseconds on a steady clock, for time limits that the wall clock must not move.
int64_t steady_ms();

}  // namespace host
