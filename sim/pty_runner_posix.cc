// The pty runner's loop: the model in real time between the line's queue and the master.
#include "sim/pty_runner_posix.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "sim/host_gate_posix.h"
#include "sim/pty_setup_posix.h"

namespace sim {
namespace {

constexpr Micros kStopGrace = 10 * kSecond;

Micros monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Micros>(ts.tv_sec) * kSecond + ts.tv_nsec / 1000;
}

class OutFile {
 public:
  explicit OutFile(const std::string& path) {
    if (!path.empty()) f_ = fopen(path.c_str(), "wb");
    ok_ = path.empty() || f_;
  }
  ~OutFile() {
    if (f_) fclose(f_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  bool ok() const { return ok_; }
  void put(std::string_view b) {
    if (f_ && !b.empty()) {
      fwrite(b.data(), 1, b.size(), f_);
      fflush(f_);
    }
  }

 private:
  FILE* f_ = nullptr;
  bool ok_ = true;
};

// One run: the set-up done, the loop until the program ends (or the stop), and the end.
class PtyRun {
 public:
  PtyRun(ModemModel& model, const RunnerOptions& o, Pty& pty, Program& program, OutFile& logf,
         OutFile& rxf, OutFile& txf)
      : model_(model),
        o_(o),
        pty_(pty),
        program_(program),
        logf_(logf),
        rxf_(rxf),
        txf_(txf),
        t0_(monotonic()),
        gate_(pty.master, pty.slave, static_cast<size_t>(std::max(1, o.host_buffer)),
              program.listener) {
    program.listener = -1;  // the gate's now
    stdin_open_ = o.own_stdin;
  }

  RunnerResult run();

 private:
  Micros now() const { return monotonic() - t0_; }
  bool host_honours_xoff();
  void deliver(Micros now);
  void pump(Micros now);
  void read_watch(Micros now);
  void check_close(Micros now);
  bool read_master(Micros now);
  void unplug(Micros now);
  bool wait(Micros now);
  void finish(RunnerResult& res, int status);

  ModemModel& model_;
  const RunnerOptions& o_;
  Pty& pty_;
  Program& program_;
  OutFile &logf_, &rxf_, &txf_;
  Micros t0_;
  HostGate gate_;

  std::string pending_out_, pending_keys_;
  bool stdin_open_ = false;
  bool stopped_ = false;       // stop_fd: the run without a program ends
  Micros no_slave_until_ = 0;  // after an EIO: leave the master alone until then
  bool unplugged_ = false;     // `unplug`: the gate has closed the master
  Micros unplug_since_ = -1;
  // The line: host bytes taken from the pty but not yet delivered to the model (see the header).
  std::string wire_;
  double credit_ = 0;  // bytes the line may deliver now
  Micros credit_at_ = 0;
  bool host_open_ = false;    // the host has the port open (as far as we have seen)
  bool host_closed_ = false;  // it had the port open and has closed it: modem output is lost
  size_t lost_while_closed_ = 0;
  Micros close_check_at_ = -1;  // when to look again whether the host has closed the port
};

bool PtyRun::host_honours_xoff() {
  termios t;
  return !unplugged_ && tcgetattr(pty_.master, &t) == 0 && (t.c_iflag & IXON);
}

// Hands the model what the line has carried by `now`, and keeps the host's transmit buffer
// (the wire) at its size by suspending the slave's output while it is full.
void PtyRun::deliver(Micros now) {
  bool held = model_.holds_host() && host_honours_xoff();
  if (!wire_.empty() && !held) {
    size_t n = wire_.size();
    if (o_.line_rate > 0) {
      credit_ = std::min<double>(std::max(1, o_.line_rate / 100),
                                 credit_ + (now - credit_at_) * o_.line_rate / 1e6);
      n = std::min(n, static_cast<size_t>(credit_));
      credit_ -= static_cast<double>(n);
    }
    if (n > 0) {
      rxf_.put(std::string_view(wire_).substr(0, n));
      model_.receive(std::string_view(wire_).substr(0, n), now);
      wire_.erase(0, n);
    }
  }
  if (wire_.empty() && o_.line_rate > 0) credit_ = std::min<double>(credit_, 1);
  credit_at_ = now;
  // One stop for both causes: the slave's output has a single stopped flag, which an XOFF
  // byte, an XON byte and tcflow all set or clear.
  gate_.set(wire_.size(), model_.holds_host() && host_honours_xoff());
}

void PtyRun::pump(Micros now) {
  // A host with IXON has its output stopped by the modem's XOFF: we do that stop ourselves
  // (deliver) instead of sending the XOFF and XON bytes, which its kernel would swallow.
  model_.set_host_ixon(host_honours_xoff());
  deliver(now);
  model_.advance(now);
  // The model may have just let go of the host (its XON): resume the slave now.
  deliver(now);
  pending_out_ += model_.take_output();
  pending_keys_ += model_.take_keys();
  logf_.put(model_.take_log());
  if (host_closed_ && !pending_out_.empty()) {
    // A serial port that nobody holds open throws away what the modem sends.
    if (lost_while_closed_ == 0) model_.note("the port is closed: the modem's bytes are lost", now);
    lost_while_closed_ += pending_out_.size();
    pending_out_.clear();
  }
  if (!unplugged_ && !pending_out_.empty() && now >= no_slave_until_) {
    ssize_t n = write(pty_.master, pending_out_.data(), pending_out_.size());
    if (n > 0) {
      txf_.put(std::string_view(pending_out_).substr(0, n));
      pending_out_.erase(0, n);
    } else if (n < 0 && errno == EIO) {
      no_slave_until_ = now + 20000;
    }
  }
  if (program_.keys >= 0 && !pending_keys_.empty()) {
    ssize_t n = write(program_.keys, pending_keys_.data(), pending_keys_.size());
    if (n > 0) pending_keys_.erase(0, n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) pending_keys_.clear();
  }
}

void PtyRun::read_watch(Micros now) {
  alignas(inotify_event) char ev[4096];
  ssize_t n;
  while ((n = read(pty_.watch, ev, sizeof ev)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(ev + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_OPEN) {
        if (!host_open_) {
          host_open_ = true;
          model_.note(host_closed_ ? "the host opens the port again" : "the host opens the port",
                      now);
          if (lost_while_closed_)
            model_.note(std::to_string(lost_while_closed_) +
                            " bytes of the modem were lost while the port was closed",
                        now);
          host_closed_ = false;
          lost_while_closed_ = 0;
        }
      } else if (e->mask & IN_CLOSE) {
        // Looked at again a moment later: a scan can miss a descriptor that is being passed
        // on (a fork, an exec), and a program that closes and opens again at once has not
        // let DTR fall.
        if (host_open_ && holders(pty_.name) == 0) close_check_at_ = now + 50000;
      }
    }
  }
}

void PtyRun::check_close(Micros now) {
  if (close_check_at_ < 0 || now < close_check_at_) return;
  close_check_at_ = -1;
  if (!host_open_ || holders(pty_.name) != 0) return;
  host_open_ = false;
  termios t;
  bool hupcl = !unplugged_ && tcgetattr(pty_.master, &t) == 0 && (t.c_cflag & HUPCL);
  model_.note(std::string("the host has closed the port (HUPCL ") +
                  (hupcl ? "set)" : "clear: DTR stays up)"),
              now);
  host_closed_ = true;
  // What the host left unread goes with the close, as on a serial port.
  tcflush(pty_.slave, TCIFLUSH);
  pending_out_.clear();
  if (hupcl) model_.dtr_drop(now);
}

bool PtyRun::read_master(Micros now) {
  size_t before = wire_.size();
  gate_.take(wire_);
  if (wire_.size() == before) return false;
  deliver(now);
  return true;
}

// `unplug`: once the host has taken what the modem sent before (or after a second at most),
// the master is closed and the slave hangs up for good, as a port does whose modem has gone.
void PtyRun::unplug(Micros now) {
  if (unplugged_ || !model_.unplugged()) return;
  if (unplug_since_ < 0) unplug_since_ = now;
  int unread = 0;
  if (ioctl(pty_.slave, FIONREAD, &unread) != 0) unread = 0;
  // The pty passes bytes on to the slave a moment after they were written: a short grace
  // before the slave's queue counts as read.
  const bool taken = pending_out_.empty() && unread == 0 && now - unplug_since_ >= 20000;
  if (!taken && now - unplug_since_ < kSecond) return;
  model_.note("the master is closed: the slave hangs up", now);
  logf_.put(model_.take_log());
  gate_.unplug();
  pty_.master = -1;  // the gate closes it
  unplugged_ = true;
  pending_out_.clear();
}

// One wait in poll and what came; false when poll itself failed.
bool PtyRun::wait(Micros now) {
  char buf[65536];
  const size_t nw = o_.watches.size();
  std::vector<pollfd> fds;
  fds.reserve(8 + nw);
  int iw = -1, ig, im = -1, iin = -1, istop = -1;
  auto add = [&](int fd, short events) {
    fds.push_back({fd, events, 0});
    return static_cast<int>(fds.size()) - 1;
  };
  if (pty_.watch >= 0) iw = add(pty_.watch, POLLIN);
  ig = add(gate_.notify_fd(), POLLIN);
  if (!unplugged_ && now >= no_slave_until_ && !pending_out_.empty())
    im = add(pty_.master, POLLOUT);
  if (program_.pidfd >= 0) add(program_.pidfd, POLLIN);  // readable once the program has ended
  if (stdin_open_) iin = add(0, POLLIN);
  if (program_.keys >= 0 && !pending_keys_.empty()) add(program_.keys, POLLOUT);
  if (o_.stop_fd >= 0 && !stopped_) istop = add(o_.stop_fd, POLLIN);
  const int first_watch = static_cast<int>(fds.size());
  for (const Watch& w : o_.watches) add(w.fd, w.events);

  Micros wake = now + 3600 * kSecond;
  if (auto due = model_.next_due()) wake = std::min(wake, *due);
  if (o_.time_limit > 0) wake = std::min(wake, static_cast<Micros>(o_.time_limit * kSecond));
  if (now < no_slave_until_) wake = std::min(wake, no_slave_until_);
  if (close_check_at_ >= 0) wake = std::min(wake, close_check_at_);
  if (!wire_.empty()) wake = std::min(wake, now + 10000);  // the line carries the next slice
  if (!unplugged_ && model_.unplugged()) wake = std::min(wake, now + 10000);
  int timeout = static_cast<int>(std::max<Micros>(0, (wake - now + 999) / 1000));
  if (program_.pid > 0 && (program_.pidfd < 0 || stopped_)) timeout = std::min(timeout, 50);
  int r = poll(fds.data(), fds.size(), timeout);
  if (r < 0 && errno != EINTR) return false;
  now = this->now();
  // Opens and closes first: the host's open comes before anything it writes after it.
  if (iw >= 0 && fds[iw].revents) read_watch(now);
  check_close(now);
  if (fds[ig].revents) read_master(now);
  if (im >= 0 && (fds[im].revents & (POLLHUP | POLLERR)))
    no_slave_until_ = now + 20000;  // nobody on the slave side just now
  if (iin >= 0 && (fds[iin].revents & (POLLIN | POLLHUP | POLLERR))) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n > 0)
      pending_keys_.append(buf, n);
    else if (n == 0 || errno != EINTR)
      stdin_open_ = false;
  }
  if (istop >= 0 && fds[istop].revents) stopped_ = true;
  for (size_t k = 0; k < nw; ++k) {
    short rev = fds[first_watch + k].revents;
    if (!rev || !o_.watches[k].ready) continue;
    model_.advance(now);  // the line's events come at the model's time of now
    o_.watches[k].ready(rev, now);
  }
  return true;
}

RunnerResult PtyRun::run() {
  RunnerResult res;
  std::string com_var = "COM" + std::to_string(o_.port + 1);
  model_.note(com_var + "=" + pty_.name, 0);
  if (!pty_.link.empty()) model_.note("linked at " + pty_.link, 0);
  std::string cmd_line;
  for (const std::string& a : o_.argv) cmd_line += (cmd_line.empty() ? "" : " ") + a;
  model_.note(
      cmd_line.empty() ? "no program: the pty serves whoever opens it" : "program: " + cmd_line, 0);
  for (const std::string& e : o_.env) model_.note("program environment: " + e, 0);
  model_.start(now());
  model_.note(gate_.filtered() ? "the host's writes to the port pass through the line's queue"
                               : "no write filter: the line's queue is read from the pty",
              0);

  int status = 0;
  bool exited = false;
  Micros stop_at = -1;  // a stop with a program running: when it was asked to end
  while (!exited && (!stopped_ || program_.pid > 0)) {
    Micros now = this->now();
    if (stopped_ && program_.pid > 0) {
      // The program is asked to end and served until it has: a line left unserved would hold
      // its writes for ever. One that takes longer than the grace is killed.
      if (stop_at < 0) {
        stop_at = now;
        model_.note("stop: the program is asked to end", now);
        kill(program_.pid, SIGTERM);
      } else if (now - stop_at > kStopGrace) {
        model_.note("stop: the program is killed", now);
        kill(program_.pid, SIGKILL);
        waitpid(program_.pid, &status, 0);
        exited = true;
        break;
      }
    }
    pump(now);
    unplug(now);
    if (unplugged_) pending_out_.clear();
    if (o_.time_limit > 0 && now >= static_cast<Micros>(o_.time_limit * kSecond)) {
      model_.note(program_.pid > 0 ? "time limit of " + std::to_string(o_.time_limit) +
                                         " s: the program is killed"
                                   : "time limit of " + std::to_string(o_.time_limit) + " s",
                  now);
      if (program_.pid > 0) {
        kill(program_.pid, SIGKILL);
        waitpid(program_.pid, &status, 0);
      }
      res.timed_out = true;
      exited = true;
      break;
    }
    if (program_.pid > 0 && waitpid(program_.pid, &status, WNOHANG) == program_.pid) {
      exited = true;
      break;
    }
    if (!wait(now)) break;
  }
  if (!exited && program_.pid > 0) waitpid(program_.pid, &status, 0);
  finish(res, status);
  return res;
}

// The program has ended: take in whatever it sent last. A pty hands the slave's last bytes to
// the master a moment later, so wait for a quiet spell.
void PtyRun::finish(RunnerResult& res, int status) {
  gate_.set(0, false);  // nothing holds a host that has gone
  for (int quiet = unplugged_ ? 2 : 0; quiet < 2;) {
    pollfd p = {gate_.notify_fd(), POLLIN, 0};
    if (poll(&p, 1, 25) > 0 && (p.revents & POLLIN) && read_master(now()))
      quiet = 0;
    else
      ++quiet;
  }
  Micros now = this->now();
  if (!wire_.empty()) {
    rxf_.put(wire_);
    model_.receive(wire_, now);
    wire_.clear();
  }
  model_.advance(now);
  pending_out_ += model_.take_output();
  if (program_.pid <= 0)
    res.exit_code = 0;
  else if (WIFEXITED(status))
    res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.exit_code = 128 + WTERMSIG(status);
  model_.finish(now);
  model_.note((program_.pid > 0 ? "program ended with exit code " + std::to_string(res.exit_code)
                                : std::string("the run ends")) +
                  (pending_out_.empty() ? ""
                                        : "; " + std::to_string(pending_out_.size()) +
                                              " bytes of the modem were not taken"),
              now);
  logf_.put(model_.take_log());
}

}  // namespace

RunnerResult run_on_pty(ModemModel& model, const RunnerOptions& o) {
  RunnerResult res;
  OutFile logf(o.log_path), rxf(o.received_path), txf(o.sent_path);
  if (!logf.ok() || !rxf.ok() || !txf.ok()) {
    res.error = "cannot write the log or transcript files";
    return res;
  }
  Pty pty;
  if (!open_pty(&pty, o.link, &res.error)) return res;
  signal(SIGPIPE, SIG_IGN);
  Program program;
  if (!o.argv.empty() && !start_program(o, pty, &program, &res.error)) return res;
  PtyRun run(model, o, pty, program, logf, rxf, txf);
  return run.run();
}

}  // namespace sim
