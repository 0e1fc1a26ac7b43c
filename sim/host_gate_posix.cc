#include "sim/host_gate_posix.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

void signal_fd(int fd) {
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
  }
}

}  // namespace

HostGate::HostGate(int master, int slave, size_t limit, int listener)
    : master_(master), slave_(slave), limit_(limit), listener_(listener) {
  struct stat st;
  if (fstat(slave_, &st) == 0) port_ = st.st_rdev;
  notify_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  quit_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  unplug_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

HostGate::~HostGate() {
  signal_fd(quit_);
  thread_.join();
  // An unplug the thread did not get to before it quit: the master is ours to close still.
  if (unplug_asked_ && master_ >= 0) close(master_);
  close(notify_);
  close(quit_);
  close(unplug_);
  if (listener_ >= 0) close(listener_);
}

void HostGate::take(std::string& wire) {
  uint64_t n;
  if (read(notify_, &n, sizeof n) < 0) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  wire += incoming_;
  wire_size_ += incoming_.size();  // still queued, now on our side
  incoming_.clear();
}

void HostGate::unplug() {
  unplug_asked_ = true;
  signal_fd(unplug_);
}

void HostGate::set(size_t wire_size, bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  wire_size_ = wire_size;
  hold_ = hold;
  serve();
  apply();
}

void HostGate::apply() {
  bool want = hold_ || wire_size_ + incoming_.size() >= limit_;
  if (want != stopped_) {
    tcflow(slave_, want ? TCOOFF : TCOON);
    stopped_ = want;
  }
}

// Does the waiting writes to the port that fit (under mu_).
void HostGate::serve() {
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
      if (std::memchr(bytes.data(), '\n', bytes.size()) && tcgetattr(slave_, &t) == 0 &&
          (t.c_oflag & OPOST) && (t.c_oflag & ONLCR)) {
        std::string cooked;
        for (char c : bytes) cooked += c == '\n' ? std::string("\r\n") : std::string(1, c);
        bytes.swap(cooked);
      }
      incoming_ += bytes;
      signal_fd(notify_);
    }
    waiting_.pop_front();
  }
}

// A write waits its turn; a question for the output queue is answered from the queue at once.
void HostGate::take_call() {
  HostCall c;
  if (!next_host_call(listener_, &c)) return;
  bool nonblocking = false;
  if (master_ < 0 || !writes_to(c, port_, &nonblocking)) {
    answer_continue(listener_, c);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (c.kind == HostCall::kOutputQueue) {
    answer_queue_depth(listener_, c, static_cast<int>(wire_size_ + incoming_.size()));
    return;
  }
  waiting_.push_back({c, nonblocking});
  serve();
  apply();
}

void HostGate::run() {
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
    if (listener_ >= 0 && (p[2].revents & POLLIN)) take_call();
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
      signal_fd(notify_);
    } else {
      // No slave open just now (EIO, POLLHUP): look again in a moment instead of spinning.
      pollfd q = {quit_, POLLIN, 0};
      if (poll(&q, 1, 20) > 0) return;
    }
  }
}

}  // namespace sim
