#include "host/store_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace host {

std::string StoreLock::path_in(std::string_view voicedir) {
  std::string p(voicedir);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty()) p = ".";
  if (p.back() != '/') p += '/';
  return p + std::string(kStoreLockName);
}

std::unique_ptr<StoreLock> StoreLock::take(const std::string& path, Kind kind, int timeout_ms,
                                           std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open the store lock " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  const int op = (kind == Kind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // flock has no time limit of its own: try, and between tries sleep a little (a lock is held
  // for a call at most, so 50 ms steps cost nothing and keep the wait short).
  for (;;) {
    if (::flock(fd, op) == 0) return std::unique_ptr<StoreLock>(new StoreLock(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = "cannot lock the store " + path + ": " + std::strerror(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "the message store is in use (lock " + path + " held by a running call)";
      break;
    }
    ::poll(nullptr, 0, 50);
  }
  ::close(fd);
  return nullptr;
}

StoreLock::~StoreLock() {
  ::close(fd_);
}

}  // namespace host
