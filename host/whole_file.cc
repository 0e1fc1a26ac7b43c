/*
 * Reads and writes whole files so that the final name never shows a half-written one. Both writers
 * fill and flush a temporary file, give it its final name by rename or link, and then flush the
 * directory so that the name lasts through a crash as well. Failures are reported through fail(),
 * which builds the reason and returns false.
 */
#include "host/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// The error number is passed in because a close or unlink in between may change errno. A null
// error drops the reason.
bool fail(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error) *error = "cannot " + what + " " + path + ": " + std::strerror(err);
  return false;
}

// "/a" gives "/", "d/a" gives "d" and "a" gives ".", so sync_dir gets a directory it can open.
std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the temporary file whole and flushes it; on failure it is gone again.
bool write_temp(const std::string& tmp, std::string_view bytes, uint32_t mode, std::string* error) {
  ::unlink(tmp.c_str());  // left by a run cut short
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(error, "write", tmp, errno);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a full disk is reported.
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The mode asked for, whatever the umask.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  // Must come before the caller's rename or link, or a crash could leave the final name on
  // contents that never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(error, "write", tmp, err);
  }
  return true;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail(error, "read", path, errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      fail(error, "read", path, err);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

bool replace_file(const std::string& path, std::string_view bytes, uint32_t mode,
                  std::string* error, const std::string& tmp_name) {
  // A tmp_name must lie on the same filesystem as path, since rename does not cross filesystems.
  const std::string tmp = tmp_name.empty() ? path + ".new" : tmp_name;
  if (!write_temp(tmp, bytes, mode, error)) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(error, "write", path, err);
  }
  // path already holds the new bytes here, even if this flush fails and the result is false.
  return sync_dir(dir_of(path), error);
}

bool write_new_file(const std::string& path, std::string_view bytes, uint32_t mode,
                    std::string* error) {
  const std::string tmp = path + ".new";
  if (!write_temp(tmp, bytes, mode, error)) return false;
  // link() fails on an existing name, so nothing is replaced.
  int err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (err != 0) return fail(error, "write", path, err);
  return sync_dir(dir_of(path), error);
}

bool sync_dir(const std::string& dir, std::string* error) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, "flush", dir, errno);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err == 0 || fail(error, "flush", dir, err);
}

}  // namespace host
