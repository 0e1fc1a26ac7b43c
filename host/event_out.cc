#include "host/event_out.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace host {

namespace {

constexpr int kWriteWaitMs = 1000;

// write(2) with SIGPIPE held off: a reader that is gone gives EPIPE, never the end of the
// program. A SIGPIPE raised meanwhile is taken before the mask is restored.
ssize_t write_quietly(int fd, const char* data, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t put;
  do {
    put = ::write(fd, data, n);
  } while (put < 0 && errno == EINTR);
  const int saved = errno;
  if (put < 0 && errno == EPIPE) {
    const timespec none = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

}  // namespace

std::unique_ptr<EventOut> EventOut::from_env(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return nullptr;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || fd < 3 || fd > INT_MAX) return nullptr;
  const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return nullptr;
  // A pipe, a socket or a file: never a terminal or a device, such as the modem's port.
  struct stat st;
  if (::fstat(static_cast<int>(fd), &st) != 0 ||
      !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode))) {
    return nullptr;
  }
  // Ours alone from here: no program we might start inherits it, and a reader that stops
  // reading cannot hold the call.
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<EventOut>(new EventOut(static_cast<int>(fd)));
}

EventOut::~EventOut() {
  ::close(fd_);
}

bool EventOut::write_line(std::string_view line) {
  if (failed_) return false;
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = write_quietly(fd_, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EAGAIN) {
      pollfd p = {fd_, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, kWriteWaitMs);
      } while (ready < 0 && errno == EINTR);
      if (ready > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
    }
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace host
