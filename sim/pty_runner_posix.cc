#include "sim/pty_runner_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/host_writes_posix.h"

namespace sim {
namespace {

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

// The settings of a serial device that nobody has configured yet: line-oriented input with echo,
// CR to LF on input and LF to CR LF on output, XON/XOFF on output, signals.
void cooked(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  t.c_iflag = BRKINT | ICRNL | IXON | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = (t.c_cflag & (CBAUD | CBAUDEX)) | CS8 | CREAD | HUPCL;
  t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
  tcsetattr(fd, TCSANOW, &t);
}

// How many descriptors other processes hold on `path` (the slave): inotify merges repeated
// open events, so a close is checked against the descriptors themselves.
int holders(const std::string& path) {
  int n = 0;
  std::string self = std::to_string(getpid());
  DIR* procs = opendir("/proc");
  if (!procs) return 1;  // cannot tell: take the port as held
  while (dirent* p = readdir(procs)) {
    if (!isdigit(static_cast<unsigned char>(p->d_name[0])) || self == p->d_name) continue;
    std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) continue;
    while (dirent* f = readdir(d)) {
      char target[256];
      ssize_t len = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (len > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(len)) == 0) ++n;
    }
    closedir(d);
  }
  closedir(procs);
  return n;
}

// The host's end of the line, in a thread of its own. Where the host's writes come through the
// write filter (host_writes_posix.h), the thread does each write to the port itself into the
// queue, so a full queue blocks the host exactly as a full serial buffer would: a blocking write
// waits until there is room, a non-blocking one takes what fits or fails with EAGAIN. Whatever
// else reaches the master (the slave's echo, writes the filter does not see) the thread takes
// the moment it comes. Either way the slave's output is stopped (tcflow TCOOFF on our slave
// descriptor) while the queue is full or the modem holds the host with XOFF, so that the host's
// poll for POLLOUT waits. Without the filter the stop can only follow the host's bytes: the pty
// hands them on through a kernel worker, and a host that writes in a tight loop on a busy
// machine can be up to the pty's own 20 KB ahead before the stop takes hold.
class HostGate {
 public:
  HostGate(int master, int slave, std::string path, size_t limit, int listener)
      : master_(master), slave_(slave), path_(std::move(path)), limit_(limit), listener_(listener) {
    notify_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    quit_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    unplug_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~HostGate() {
    uint64_t one = 1;
    if (write(quit_, &one, sizeof one) < 0) {
    }
    thread_.join();
    close(notify_);
    close(quit_);
    close(unplug_);
    if (listener_ >= 0) close(listener_);
  }
  bool filtered() const { return listener_ >= 0; }
  // Readable when bytes have come (or the slave side went away for a moment).
  int notify_fd() const { return notify_; }
  // Moves the bytes that have come to the end of `wire`.
  void take(std::string& wire) {
    uint64_t n;
    if (read(notify_, &n, sizeof n) < 0) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    wire += incoming_;
    wire_size_ += incoming_.size();  // still queued, now on our side
    incoming_.clear();
  }
  // `unplug`: the thread closes the master (it is the one that polls it), and the host's writes
  // to the port go on to the kernel from then on, which fails them as the slave has hung up.
  void unplug() {
    uint64_t one = 1;
    if (write(unplug_, &one, sizeof one) < 0) {
    }
  }
  // The queue the main loop still holds, and whether the modem holds the host (XOFF): the
  // slave's output is stopped while either says so.
  void set(size_t wire_size, bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    wire_size_ = wire_size;
    hold_ = hold;
    serve();
    apply();
  }

 private:
  void apply() {
    bool want = hold_ || wire_size_ + incoming_.size() >= limit_;
    if (want != stopped_) {
      tcflow(slave_, want ? TCOOFF : TCOON);
      stopped_ = want;
    }
  }
  // Does the waiting writes to the port that fit (under mu_).
  void serve() {
    while (!waiting_.empty()) {
      const Waiting& w = waiting_.front();
      size_t queued = wire_size_ + incoming_.size();
      size_t room = hold_ || queued >= limit_ ? 0 : limit_ - queued;
      size_t n = w.nonblocking ? std::min<size_t>(w.write.count, room) : w.write.count;
      if (w.write.count > 0 && n == 0) {
        if (!w.nonblocking) return;  // waits for room
        answer_error(listener_, w.write, EAGAIN);
        waiting_.pop_front();
        continue;
      }
      if (!w.nonblocking && w.write.count > room && queued > 0) return;  // until it fits
      std::string bytes;
      if (!read_host_bytes(w.write, n, &bytes)) {
        answer_continue(listener_, w.write);  // the kernel then does it, through the pty
      } else if (answer_written(listener_, w.write, bytes.size())) {
        termios t;
        if (tcgetattr(slave_, &t) == 0 && (t.c_oflag & OPOST) && (t.c_oflag & ONLCR)) {
          std::string cooked;
          for (char c : bytes) cooked += c == '\n' ? std::string("\r\n") : std::string(1, c);
          bytes.swap(cooked);
        }
        incoming_ += bytes;
        uint64_t one = 1;
        if (write(notify_, &one, sizeof one) < 0) {
        }
      }
      waiting_.pop_front();
    }
  }
  void take_write() {
    HostWrite w;
    if (!next_host_write(listener_, &w)) return;
    bool nonblocking = false;
    if (master_ < 0 || !writes_to(w, path_, &nonblocking)) {
      answer_continue(listener_, w);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    waiting_.push_back({w, nonblocking});
    serve();
    apply();
  }
  void run() {
    char buf[65536];
    while (true) {
      // A descriptor of -1 (no listener, the master closed at an unplug) is passed over.
      pollfd p[4] = {
          {master_, POLLIN, 0}, {quit_, POLLIN, 0}, {listener_, POLLIN, 0}, {unplug_, POLLIN, 0}};
      if (poll(p, 4, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (p[3].revents && master_ >= 0) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Waiting& w : waiting_) answer_continue(listener_, w.write);
        waiting_.clear();
        close(master_);
        master_ = -1;  // poll passes over it from here
        continue;
      }
      if (listener_ >= 0 && (p[2].revents & POLLIN)) take_write();
      if (listener_ >= 0 && (p[2].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // Every filtered process has ended: answers go nowhere from here.
        std::lock_guard<std::mutex> lock(mu_);
        waiting_.clear();
        close(listener_);
        listener_ = -1;
      }
      if (!p[0].revents) continue;
      ssize_t n = (p[0].revents & POLLIN) ? read(master_, buf, sizeof buf) : 0;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          incoming_.append(buf, static_cast<size_t>(n));
          apply();
        }
        uint64_t one = 1;
        if (write(notify_, &one, sizeof one) < 0) {
        }
      } else {
        // No slave open just now (EIO, POLLHUP): look again in a moment instead of spinning.
        pollfd q = {quit_, POLLIN, 0};
        if (poll(&q, 1, 20) > 0) return;
      }
    }
  }

  struct Waiting {
    HostWrite write;
    bool nonblocking;
  };
  int master_, slave_;
  std::string path_;
  size_t limit_;
  int listener_;
  std::deque<Waiting> waiting_;
  int notify_ = -1, quit_ = -1, unplug_ = -1;
  std::mutex mu_;
  std::string incoming_;
  size_t wire_size_ = 0;
  bool hold_ = false, stopped_ = false;
  std::thread thread_;
};

}  // namespace

RunnerResult run_on_pty(ModemModel& model, const RunnerOptions& o) {
  RunnerResult res;
  OutFile logf(o.log_path), rxf(o.received_path), txf(o.sent_path);
  if (!logf.ok() || !rxf.ok() || !txf.ok()) {
    res.error = "cannot write the log or transcript files";
    return res;
  }
  if (o.argv.empty()) {
    res.error = "no program to run";
    return res;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    res.error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    return res;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    res.error = std::string("ptsname: ") + strerror(errno);
    return res;
  }
  // Held open for the whole run: see the header.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    res.error = std::string("cannot open ") + name + ": " + strerror(errno);
    return res;
  }
  cooked(slave);
  // The host's opens and closes of the port (our own descriptor is open already and makes no
  // events): a close of its last descriptor is where a real line's DTR would fall.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, name, IN_OPEN | IN_CLOSE) < 0) {
    close(watch);
    watch = -1;
  }

  int key_pipe[2] = {-1, -1};
  if (o.own_stdin && pipe2(key_pipe, O_CLOEXEC) != 0) {
    res.error = std::string("pipe: ") + strerror(errno);
    return res;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string com_var = "COM" + std::to_string(o.port + 1);
  Micros t0 = monotonic();
  model.note(com_var + "=" + name, 0);
  std::string cmd_line;
  for (const std::string& a : o.argv) cmd_line += (cmd_line.empty() ? "" : " ") + a;
  model.note("program: " + cmd_line, 0);
  for (const std::string& e : o.env) model.note("program environment: " + e, 0);

  std::vector<char*> argv;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fdpass[2] = {-1, -1};
  if (o.filter_writes && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fdpass) != 0)
    fdpass[0] = fdpass[1] = -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    res.error = std::string("fork: ") + strerror(errno);
    return res;
  }
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    setenv(com_var.c_str(), name, 1);
    for (const std::string& e : o.env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    if (o.own_stdin) dup2(key_pipe[0], 0);
    if (fdpass[1] >= 0) {
      int listener = install_write_filter();
      if (listener >= 0) send_descriptor(fdpass[1], listener);
    }
    execv(argv[0], argv.data());
    dprintf(2, "modemsim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  int keyw = -1;
  if (o.own_stdin) {
    close(key_pipe[0]);
    keyw = key_pipe[1];
    fcntl(keyw, F_SETFL, O_NONBLOCK);
  }
  int listener = -1;
  if (fdpass[0] >= 0) {
    close(fdpass[1]);
    listener = receive_descriptor(fdpass[0]);  // -1 when the child could not install it
    close(fdpass[0]);
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  model.start(monotonic() - t0);

  std::string pending_out, pending_keys;
  bool stdin_open = o.own_stdin;
  bool exited = false;
  int status = 0;
  Micros no_slave_until = 0;  // after an EIO: leave the master alone until then
  bool unplugged = false;     // `unplug`: the gate has closed the master
  // The line: host bytes taken from the pty but not yet delivered to the model (see the header).
  std::string wire;
  double credit = 0;  // bytes the line may deliver now
  Micros credit_at = 0;
  HostGate gate(master, slave, name, static_cast<size_t>(std::max(1, o.host_buffer)), listener);
  model.note(listener >= 0 ? "the host's writes to the port pass through the line's queue"
                           : "no write filter: the line's queue is read from the pty",
             0);
  bool host_open = false;    // the host has the port open (as far as we have seen)
  bool host_closed = false;  // it had the port open and has closed it: modem output is lost
  size_t lost_while_closed = 0;
  Micros close_check_at = -1;  // when to look again whether the host has closed the port
  auto host_honours_xoff = [&] {
    termios t;
    return !unplugged && tcgetattr(master, &t) == 0 && (t.c_iflag & IXON);
  };
  char buf[65536];

  // Hands the model what the line has carried by `now`, and keeps the host's transmit buffer
  // (the wire) at its size by suspending the slave's output while it is full.
  auto deliver = [&](Micros now) {
    bool held = model.holds_host() && host_honours_xoff();
    if (!wire.empty() && !held) {
      size_t n = wire.size();
      if (o.line_rate > 0) {
        credit = std::min<double>(std::max(1, o.line_rate / 100),
                                  credit + (now - credit_at) * o.line_rate / 1e6);
        n = std::min(n, static_cast<size_t>(credit));
        credit -= static_cast<double>(n);
      }
      if (n > 0) {
        rxf.put(std::string_view(wire).substr(0, n));
        model.receive(std::string_view(wire).substr(0, n), now);
        wire.erase(0, n);
      }
    }
    if (wire.empty() && o.line_rate > 0) credit = std::min<double>(credit, 1);
    credit_at = now;
    // One stop for both causes: the slave's output has a single stopped flag, which an XOFF
    // byte, an XON byte and tcflow all set or clear.
    gate.set(wire.size(), model.holds_host() && host_honours_xoff());
  };

  auto pump = [&](Micros now) {
    // A host with IXON has its output stopped by the modem's XOFF: we do that stop ourselves
    // (deliver) instead of sending the XOFF and XON bytes, which its kernel would swallow.
    model.set_host_ixon(host_honours_xoff());
    deliver(now);
    model.advance(now);
    // The model may have just let go of the host (its XON): resume the slave now.
    deliver(now);
    pending_out += model.take_output();
    pending_keys += model.take_keys();
    logf.put(model.take_log());
    if (host_closed && !pending_out.empty()) {
      // A serial port that nobody holds open throws away what the modem sends.
      if (lost_while_closed == 0) model.note("the port is closed: the modem's bytes are lost", now);
      lost_while_closed += pending_out.size();
      pending_out.clear();
    }
    if (!unplugged && !pending_out.empty() && now >= no_slave_until) {
      ssize_t n = write(master, pending_out.data(), pending_out.size());
      if (n > 0) {
        txf.put(std::string_view(pending_out).substr(0, n));
        pending_out.erase(0, n);
      } else if (n < 0 && errno == EIO) {
        no_slave_until = now + 20000;
      }
    }
    if (keyw >= 0 && !pending_keys.empty()) {
      ssize_t n = write(keyw, pending_keys.data(), pending_keys.size());
      if (n > 0) pending_keys.erase(0, n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) pending_keys.clear();
    }
  };
  auto read_watch = [&](Micros now) {
    alignas(inotify_event) char ev[4096];
    ssize_t n;
    while ((n = read(watch, ev, sizeof ev)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(ev + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_OPEN) {
          if (!host_open) {
            host_open = true;
            model.note(host_closed ? "the host opens the port again" : "the host opens the port",
                       now);
            if (lost_while_closed)
              model.note(std::to_string(lost_while_closed) +
                             " bytes of the modem were lost while the port was closed",
                         now);
            host_closed = false;
            lost_while_closed = 0;
          }
        } else if (e->mask & IN_CLOSE) {
          // Looked at again a moment later: a scan can miss a descriptor that is being passed
          // on (a fork, an exec), and a program that closes and opens again at once has not
          // let DTR fall.
          if (host_open && holders(name) == 0) close_check_at = now + 50000;
        }
      }
    }
  };
  auto check_close = [&](Micros now) {
    if (close_check_at < 0 || now < close_check_at) return;
    close_check_at = -1;
    if (!host_open || holders(name) != 0) return;
    host_open = false;
    termios t;
    bool hupcl = !unplugged && tcgetattr(master, &t) == 0 && (t.c_cflag & HUPCL);
    model.note(std::string("the host has closed the port (HUPCL ") +
                   (hupcl ? "set)" : "clear: DTR stays up)"),
               now);
    host_closed = true;
    // What the host left unread goes with the close, as on a serial port.
    tcflush(slave, TCIFLUSH);
    pending_out.clear();
    if (hupcl) model.dtr_drop(now);
  };
  auto read_master = [&](Micros now) -> bool {
    size_t before = wire.size();
    gate.take(wire);
    if (wire.size() == before) return false;
    deliver(now);
    return true;
  };

  // `unplug`: once the host has taken what the modem sent before (or after a second at most),
  // the master is closed and the slave hangs up for good, as a port does whose modem has gone.
  Micros unplug_since = -1;
  auto unplug = [&](Micros now) {
    if (unplugged || !model.unplugged()) return;
    if (unplug_since < 0) unplug_since = now;
    int unread = 0;
    if (ioctl(slave, FIONREAD, &unread) != 0) unread = 0;
    // The pty passes bytes on to the slave a moment after they were written: a short grace
    // before the slave's queue counts as read.
    const bool taken = pending_out.empty() && unread == 0 && now - unplug_since >= 20000;
    if (!taken && now - unplug_since < kSecond) return;
    model.note("the master is closed: the slave hangs up", now);
    logf.put(model.take_log());
    gate.unplug();
    unplugged = true;
    pending_out.clear();
  };

  while (!exited) {
    Micros now = monotonic() - t0;
    pump(now);
    unplug(now);
    if (unplugged) pending_out.clear();
    if (o.time_limit > 0 && now >= static_cast<Micros>(o.time_limit * kSecond)) {
      model.note("time limit of " + std::to_string(o.time_limit) + " s: the program is killed",
                 now);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      res.timed_out = true;
      exited = true;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    pollfd fds[7];
    int nf = 0, im = -1, ig = -1, ipid = -1, iin = -1, ikey = -1, iw = -1;
    if (watch >= 0) fds[iw = nf++] = {watch, POLLIN, 0};
    fds[ig = nf++] = {gate.notify_fd(), POLLIN, 0};
    if (!unplugged && now >= no_slave_until && !pending_out.empty())
      fds[im = nf++] = {master, POLLOUT, 0};
    if (pidfd >= 0) fds[ipid = nf++] = {pidfd, POLLIN, 0};
    if (stdin_open) fds[iin = nf++] = {0, POLLIN, 0};
    if (keyw >= 0 && !pending_keys.empty()) fds[ikey = nf++] = {keyw, POLLOUT, 0};
    Micros wake = now + 3600 * kSecond;
    if (auto due = model.next_due()) wake = std::min(wake, *due);
    if (o.time_limit > 0) wake = std::min(wake, static_cast<Micros>(o.time_limit * kSecond));
    if (now < no_slave_until) wake = std::min(wake, no_slave_until);
    if (close_check_at >= 0) wake = std::min(wake, close_check_at);
    if (!wire.empty()) wake = std::min(wake, now + 10000);  // the line carries the next slice
    if (!unplugged && model.unplugged()) wake = std::min(wake, now + 10000);
    int timeout = static_cast<int>(std::max<Micros>(0, (wake - now + 999) / 1000));
    if (pidfd < 0) timeout = std::min(timeout, 50);
    int r = poll(fds, nf, timeout);
    if (r < 0 && errno != EINTR) break;
    now = monotonic() - t0;
    // Opens and closes first: the host's open comes before anything it writes after it.
    if (iw >= 0 && fds[iw].revents) read_watch(now);
    check_close(now);
    if (fds[ig].revents) read_master(now);
    if (im >= 0 && (fds[im].revents & (POLLHUP | POLLERR)))
      no_slave_until = now + 20000;  // nobody on the slave side just now
    if (iin >= 0 && (fds[iin].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n > 0)
        pending_keys.append(buf, n);
      else if (n == 0 || errno != EINTR)
        stdin_open = false;
    }
    (void)ikey;
  }
  if (!exited) waitpid(pid, &status, 0);
  // The program has ended: take in whatever it sent last.
  // A pty hands the slave's last bytes to the master a moment later, so wait for a quiet spell.
  Micros now = monotonic() - t0;
  gate.set(0, false);  // nothing holds a host that has gone
  for (int quiet = unplugged ? 2 : 0; quiet < 2;) {
    pollfd p = {gate.notify_fd(), POLLIN, 0};
    if (poll(&p, 1, 25) > 0 && (p.revents & POLLIN) && read_master(monotonic() - t0))
      quiet = 0;
    else
      ++quiet;
  }
  now = monotonic() - t0;
  if (!wire.empty()) {
    rxf.put(wire);
    model.receive(wire, now);
    wire.clear();
  }
  model.advance(now);
  pending_out += model.take_output();
  if (WIFEXITED(status))
    res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.exit_code = 128 + WTERMSIG(status);
  model.finish(now);
  model.note("program ended with exit code " + std::to_string(res.exit_code) +
                 (pending_out.empty() ? ""
                                      : "; " + std::to_string(pending_out.size()) +
                                            " bytes of the modem were not taken"),
             now);
  logf.put(model.take_log());
  if (pidfd >= 0) close(pidfd);
  if (keyw >= 0) close(keyw);
  if (watch >= 0) close(watch);
  close(slave);
  if (!unplugged) close(master);  // else the gate has closed it
  return res;
}

}  // namespace sim
