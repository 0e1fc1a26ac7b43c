/*
 * Opens the file once and checks the open descriptor, not the path, so the file that was checked
 * is the one read. A failed check is kept in `why` until the descriptor is closed, and only then
 * thrown.
 */
#include "sip/password_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sip {

std::string read_password_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw PasswordFileError(path + ": the password file cannot be opened");
  struct stat st;
  std::string why;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    why = "is not a plain file";
  else if (st.st_uid != ::geteuid())
    why = "belongs to another user";
  else if ((st.st_mode & 077) != 0)
    why = "may be read by others (chmod 600 it)";
  else if (st.st_size > 4096)
    why = "is too long for a password file";
  std::string text;
  if (why.empty()) {
    char buf[4097];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, n);
    if (n < 0) why = "cannot be read";
  }
  ::close(fd);
  if (!why.empty()) throw PasswordFileError(path + ": the password file " + why);
  // "secret\r\n" gives "secret"; a blank first line counts as empty.
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) throw PasswordFileError(path + ": the password file is empty");
  return text;
}

}  // namespace sip
