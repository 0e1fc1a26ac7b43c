/*
 * Makes a uniquely named file, writes through its descriptor and unlinks it by name in the
 * destructor. close() sets the descriptor to -1, after which another close does nothing and a
 * write returns false.
 */
#include "host/temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {

std::unique_ptr<TempFile> TempFile::create(const std::string& suffix, std::string* error) {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/mervo.XXXXXX" + suffix;
  // Replaces the XXXXXX inside name itself; the suffix length (4 for ".wav") tells it where they
  // end.
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    *error = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TempFile>(new TempFile(name, fd));
}

TempFile::~TempFile() {
  close();
  ::unlink(path_.c_str());
}

bool TempFile::write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0 && fd_ >= 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return fd_ >= 0;
}

bool TempFile::close() {
  if (fd_ < 0) return true;
  bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

}  // namespace host
