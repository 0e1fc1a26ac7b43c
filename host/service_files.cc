/*
 * Small helpers over POSIX calls for files, the working directory, the environment and the time.
 * Failures come back as return values, with a reason in *error where there is one. The directory
 * and the environment belong to the whole process, so a change here reaches all its threads.
 */
#include "host/service_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace host {

// Returns how many bytes were read; a missing file, a symbolic link and an empty file all give 0.
// O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
size_t read_head(const std::string& path, uint8_t* buf, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got;
}

bool append_text(const std::string& path, const std::string& text, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The length before the write, to cut back to.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // A short write counts as failure: if 25 of 40 bytes reach a file of 100, it is cut from 125
  // back to 100.
  bool ok = n == static_cast<ssize_t>(text.size());
  if (!ok) {
    *error = "cannot write " + path + ": " + (n < 0 ? std::strerror(errno) : "disk full");
    // A record cut short is taken back, so that writing it again later leaves one whole line.
    if (n > 0 && start >= 0) (void)::ftruncate(fd, start);
  }
  if (ok && ::fsync(fd) != 0) {
    *error = "cannot flush " + path + ": " + std::strerror(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

bool is_symlink(const std::string& path) {
  const std::optional<DirEntry> e = entry_at(path);
  return e && e->symlink;
}

bool change_dir(const std::string& dir, std::string* error) {
  if (::chdir(dir.c_str()) == 0) return true;
  *error = "cannot enter " + dir + ": " + std::strerror(errno);
  return false;
}

std::string working_dir() {
  char buf[4096];
  // Empty on failure, also when the path does not fit the buffer.
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string get_env(const std::string& name, const std::string& fallback) {
  const char* v = ::getenv(name.c_str());
  // A variable set to "" gives "", not the fallback.
  return v ? std::string(v) : fallback;
}

int64_t unix_ns_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string iso_local_time(int64_t unix_ns) {
  const time_t t = static_cast<time_t>(unix_ns / 1000000000);
  struct tm lt;
  localtime_r(&t, &lt);
  // The offset as +01:00, as ISO 8601 reads everywhere (%z would give +0100).
  const long off = lt.tm_gmtoff;
  // The sign is printed apart, as -1800 / 3600 is 0 and would lose it. An offset of -12600 gives 3
  // and 30, so -03:30.
  const long a = off < 0 ? -off : off;
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", lt.tm_year + 1900,
                lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, off < 0 ? '-' : '+',
                a / 3600, (a / 60) % 60);
  return b;
}

}  // namespace host
