// DOS names on the host's file system: lookup by reading directories, errno to DOS errors.
//
// A DOS name is resolved one component at a time. Each component is looked for in its
// directory by reading the directory and comparing every entry letter by letter, folding only
// the ASCII letters. Nothing here is ever a pattern: "*", "?", "#" and "[" are ordinary letters
// of a name, because callers' keys become parts of file names.
#include "host/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace host {

int dos_error(int err, bool path_part) {
  switch (err) {
    case 0:
      return kOk;
    case ENOENT:
    case ENXIO:  // a device file whose device is absent (a serial port without hardware)
    case ENODEV:
      return path_part ? kPathNotFound : kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EXDEV:
      return 17;  // DOS: not the same device
    default:
      // EACCES, EPERM, EISDIR, EROFS, EEXIST, EBUSY, ETXTBSY, ENOSPC (a full directory) and
      // whatever else refuses the operation: DOS says access denied.
      return kAccessDenied;
  }
}

namespace {

char fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The result of resolving a DOS name.
struct Resolved {
  int error = kOk;      // kPathNotFound / kAccessDenied when a directory component failed
  std::string path;     // the host path (meaningful when error is kOk)
  bool exists = false;  // the last component was found
  struct stat st {};    // its status when it exists
};

// Looks for `name` in the host directory `dir` (empty: the current directory). Sets *found
// to the entry's spelling. Returns 0, or an errno when the directory cannot be read.
int find_entry(const std::string& dir, std::string_view name, std::string* found) {
  // An entry spelled exactly as asked wins over other-case twins.
  struct stat st;
  std::string exact = join(dir, name);
  if (::lstat(exact.c_str(), &st) == 0) {
    *found = std::string(name);
    return 0;
  }
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return errno;
  found->clear();
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    if (!same_name(entry, name)) continue;
    // Several case variants: take the smallest, so the choice does not depend on the
    // directory's order.
    if (!any || entry < std::string_view(*found)) *found = std::string(entry);
    any = true;
  }
  ::closedir(d);
  if (!any) found->clear();
  return 0;
}

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int read(uint8_t* buf, size_t n, size_t* got) override {
    *got = 0;
    while (*got < n) {
      ssize_t r = ::read(fd_, buf + *got, n - *got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return dos_error(errno);
      }
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return kOk;
  }

  int write(const uint8_t* buf, size_t n, size_t* put) override {
    *put = 0;
    while (*put < n) {
      ssize_t r = ::write(fd_, buf + *put, n - *put);
      if (r < 0) {
        if (errno == EINTR) continue;
        // A full disk or quota is what DOS reports as a short write, not as an error.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return kOk;
        return dos_error(errno);
      }
      if (r == 0) break;
      *put += static_cast<size_t>(r);
    }
    return kOk;
  }

  int sync() override {
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return dos_error(errno);
    return kOk;
  }

  int close() override {
    if (fd_ < 0) return kOk;
    int fd = fd_;
    fd_ = -1;
    // After close(2) fails the descriptor is gone anyway (EINTR included, on Linux).
    if (::close(fd) != 0 && errno != EINTR) return dos_error(errno);
    return kOk;
  }

 private:
  int fd_;
};

class DosFiles : public FileSystem {
 public:
  explicit DosFiles(std::string root) : root_(std::move(root)) {}

  int open(std::string_view dos_name, OpenMode mode, std::unique_ptr<File>* out) override {
    out->reset();
    Resolved r = resolve(dos_name);
    if (r.error != kOk) return r.error;
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (mode) {
      case OpenMode::kRead:
        if (!r.exists) return kFileNotFound;
        if (S_ISDIR(r.st.st_mode)) return kAccessDenied;
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        if (!r.exists) return kFileNotFound;
        if (S_ISDIR(r.st.st_mode) || !(r.st.st_mode & S_IWUSR)) return kAccessDenied;
        flags |= O_RDWR;
        break;
      case OpenMode::kCreate:
        if (r.exists && (S_ISDIR(r.st.st_mode) || !(r.st.st_mode & S_IWUSR))) {
          return kAccessDenied;
        }
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    int fd;
    do {
      fd = ::open(r.path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return dos_error(errno);
    // The name may have changed between the look-up and the open; a directory is still no file.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return kAccessDenied;
    }
    *out = std::make_unique<PosixFile>(fd);
    return kOk;
  }

  int rename(std::string_view from, std::string_view to) override {
    Resolved f = resolve(from);
    if (f.error != kOk) return f.error;
    if (!f.exists) return kFileNotFound;
    Resolved t = resolve(to);
    if (t.error != kOk) return t.error;
    if (t.exists) return kAccessDenied;  // nothing is ever replaced
    // RENAME_NOREPLACE makes "the target does not exist" part of the rename itself, so a file
    // that appears meanwhile is not overwritten. File systems without it get link + unlink,
    // which fails the same way on an existing target.
    if (::renameat2(AT_FDCWD, f.path.c_str(), AT_FDCWD, t.path.c_str(), RENAME_NOREPLACE) == 0) {
      return kOk;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return dos_error(errno);
    if (::link(f.path.c_str(), t.path.c_str()) != 0) return dos_error(errno);
    if (::unlink(f.path.c_str()) != 0) {
      int err = errno;
      ::unlink(t.path.c_str());
      return dos_error(err);
    }
    return kOk;
  }

  int remove(std::string_view dos_name) override {
    Resolved r = resolve(dos_name);
    if (r.error != kOk) return r.error;
    if (!r.exists) return kFileNotFound;
    // DOS deletes neither directories nor read-only files.
    if (S_ISDIR(r.st.st_mode) || !(r.st.st_mode & S_IWUSR)) return kAccessDenied;
    if (::unlink(r.path.c_str()) != 0) return dos_error(errno);
    return kOk;
  }

  int sync_dir(std::string_view dos_name) override {
    Resolved r = resolve(dos_name);
    if (r.error != kOk) return r.error;
    std::string dir = r.path;
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) {
      dir = ".";
    } else if (slash == 0) {
      dir = "/";
    } else {
      dir.resize(slash);
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return dos_error(errno, true);
    int rc = kOk;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) rc = dos_error(errno);
    ::close(fd);
    return rc;
  }

  std::string host_path(std::string_view dos_name) override { return resolve(dos_name).path; }

 private:
  Resolved resolve(std::string_view dos_name) const {
    Resolved r;
    std::vector<std::string_view> parts;
    bool absolute = !dos_name.empty() && (dos_name[0] == '\\' || dos_name[0] == '/');
    size_t i = 0;
    while (i <= dos_name.size()) {
      size_t j = dos_name.find_first_of("\\/", i);
      if (j == std::string_view::npos) j = dos_name.size();
      if (j > i) parts.push_back(dos_name.substr(i, j - i));
      i = j + 1;
    }
    std::string dir = absolute ? "/" : root_;
    if (parts.empty()) {
      // The directory itself ("" or "\"): it exists and is no file.
      r.path = dir.empty() ? "." : dir;
      r.exists = ::stat(r.path.c_str(), &r.st) == 0;
      return r;
    }
    for (size_t k = 0; k < parts.size(); ++k) {
      bool last = k + 1 == parts.size();
      std::string_view name = parts[k];
      std::string spelled(name);
      if (name != "." && name != "..") {
        std::string found;
        int err = find_entry(dir, name, &found);
        if (err != 0) {
          r.error = dos_error(err, true);
          r.path = join(dir, name);
          return r;
        }
        if (!found.empty()) spelled = found;
      }
      std::string path = join(dir, spelled);
      struct stat st;
      bool exists = ::stat(path.c_str(), &st) == 0;
      if (last) {
        r.path = path;
        r.exists = exists;
        if (exists) r.st = st;
        return r;
      }
      if (!exists || !S_ISDIR(st.st_mode)) {
        r.error = (exists || errno == ENOENT || errno == ENOTDIR) ? kPathNotFound
                                                                  : dos_error(errno, true);
        r.path = path;
        return r;
      }
      dir = path;
    }
    return r;
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<FileSystem> make_dos_files(std::string root) {
  return std::make_unique<DosFiles>(std::move(root));
}

}  // namespace host
