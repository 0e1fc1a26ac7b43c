/*
 * Takes, checks and releases a lock file that names its owner's process. take() writes the whole
 * file under a temporary name and then link()s it to the real one, which fails if that exists; it
 * then either refuses or removes a stale lock and tries again. The returned object is the lock:
 * destroying it removes the file.
 */
#include "host/service/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

constexpr int kTries = 5;  // a stale lock removed by a rival at the same time: try again

// Reads errno, so take() calls it before the unlink that could change it.
std::string reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool alive(int pid) {
  // Signal 0 only asks whether the process exists; EPERM means that it does but belongs to another
  // user.
  return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string UucpLock::path_for(std::string_view dir, std::string_view device) {
  std::string name(device);
  // Outside /dev the whole path stays: /tmp/modem gives LCK.._tmp_modem.
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "LCK.." + name;
}

int uucp_lock_owner(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  // Zero and negative numbers are refused because kill() would take them for process groups; the
  // upper bound keeps the cast within int.
  if (end == buf || pid <= 0 || pid > 0x3fffffff) return 0;
  return static_cast<int>(pid);
}

std::unique_ptr<UucpLock> UucpLock::take(std::string_view dir, std::string_view device,
                                         std::string* error, std::string* note) {
  // A link such as /dev/serial/by-id/usb-... is locked under the name of the device it points
  // to, as every other program locks that device.
  std::string real(device);
  // If the device cannot be resolved, its name is used as given.
  if (char* r = ::realpath(real.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  const std::string path = path_for(dir, real);
  std::string tmp(dir);
  if (!tmp.empty() && tmp.back() != '/') tmp += '/';
  // In the lock's own directory, since link() cannot cross file systems.
  tmp += "LTMP." + std::to_string(getpid());
  char content[16];
  std::snprintf(content, sizeof content, "%10d\n", static_cast<int>(getpid()));

  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = reason("cannot write a lock file in", std::string(dir));
    return nullptr;
  }
  // Process 1234 gives six spaces, four digits and a newline: 11 bytes.
  const bool written = ::write(fd, content, 11) == 11;
  ::fchmod(fd, 0644);  // readable by every program that checks locks, whatever the umask
  ::close(fd);
  if (!written) {
    *error = reason("cannot write", tmp);
    ::unlink(tmp.c_str());
    return nullptr;
  }
  for (int i = 0; i < kTries; ++i) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      // The constructor is private, out of make_unique's reach.
      return std::unique_ptr<UucpLock>(new UucpLock(path));
    }
    if (errno != EEXIST) {
      *error = reason("cannot make the lock file", path);
      ::unlink(tmp.c_str());
      return nullptr;
    }
    const int owner = uucp_lock_owner(path);
    // Our own number does not block us: an earlier process may have had it and left the file.
    if (owner != 0 && owner != getpid() && alive(owner)) {
      *error = std::string(device) + " is in use: process " + std::to_string(owner) +
               " holds its lock " + path;
      ::unlink(tmp.c_str());
      return nullptr;
    }
    // Stale: its process is gone, or it names none. Taken over.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = reason("cannot remove the stale lock", path);
      ::unlink(tmp.c_str());
      return nullptr;
    }
    *note = owner != 0 ? "took over the stale lock " + path + " of process " +
                             std::to_string(owner) + ", which no longer runs"
                       : "took over the lock " + path + ", which named no process";
  }
  *error = "cannot take the lock " + path + ": it keeps coming back";
  ::unlink(tmp.c_str());
  return nullptr;
}

UucpLock::~UucpLock() {
  // The file may name another process by now, and a forked copy of this object has another pid;
  // neither case may remove the lock.
  if (uucp_lock_owner(path_) == getpid()) ::unlink(path_.c_str());
}

}  // namespace host
