#include "host/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "host/helper_threads.h"

namespace host {

namespace {

DirEntry entry_of(const std::string& name, const struct stat& st) {
  DirEntry de;
  de.name = name;
  de.directory = S_ISDIR(st.st_mode);
  de.regular = S_ISREG(st.st_mode);
  de.symlink = S_ISLNK(st.st_mode);
  de.size = st.st_size;
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  de.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  de.inode = st.st_ino;
  de.mode = st.st_mode & 07777;
  de.uid = st.st_uid;
  return de;
}

// Returns false so that callers can chain it after || and report in one expression. A null `error`
// drops the text.
bool fail(std::string* error, const std::string& what, const std::string& path) {
  if (error) *error = "cannot " + what + " " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::vector<DirEntry> list_dir(const std::string& dir, int* err) {
  std::vector<DirEntry> out;
  *err = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = errno;
    return out;
  }
  const int dfd = ::dirfd(d);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // One status call an entry; those of a large directory (a mailbox of 60,000 messages) are
  // shared among a few threads, in stretches that each takes as it comes free.
  std::vector<DirEntry> got(names.size());
  std::vector<char> there(names.size(), 0);
  constexpr size_t kStretch = 1024;
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (;;) {
      size_t from = next.fetch_add(kStretch);
      if (from >= names.size()) return;
      for (size_t i = from; i < std::min(names.size(), from + kStretch); ++i) {
        struct stat st;
        if (::fstatat(dfd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        got[i] = entry_of(names[i], st);
        there[i] = 1;
      }
    }
  };
  size_t helpers = names.size() > 2 * kStretch ? threads_to_use() - 1 : 0;
  std::vector<std::thread> threads = start_helpers(helpers, take);
  take();
  for (std::thread& t : threads) t.join();
  ::closedir(d);
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (there[i]) out.push_back(std::move(got[i]));
  }
  return out;
}

bool each_entry_name(const std::string& dir,
                     const std::function<void(std::string_view, EntryKind)>& f, int* err) {
  *err = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = errno;
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    // The view points into readdir's own storage, which the next read may overwrite, so `f` must
    // copy a name it wants to keep.
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Stays kOther for sockets, pipes and devices.
    EntryKind kind = EntryKind::kOther;
    switch (e->d_type) {
      case DT_REG:
        kind = EntryKind::kFile;
        break;
      case DT_DIR:
        kind = EntryKind::kDirectory;
        break;
      case DT_LNK:
        kind = EntryKind::kLink;
        break;
      case DT_UNKNOWN:
        kind = EntryKind::kUnknown;
        break;
    }
    f(name, kind);
  }
  ::closedir(d);
  return true;
}

std::optional<DirEntry> entry_at(const std::string& path, int* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  // "a/b" gives the name "b"; a path with no slash is its own name.
  size_t slash = path.find_last_of('/');
  return entry_of(slash == std::string::npos ? path : path.substr(slash + 1), st);
}

// Unlike entry_at, this follows links; any failure, a dangling link included, reads as false.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t own_uid() {
  return ::geteuid();
}

bool make_dir(const std::string& path, uint32_t mode, std::string* error) {
  // The process umask narrows `mode`, and an existing path fails with EEXIST.
  return ::mkdir(path.c_str(), mode) == 0 || fail(error, "make", path);
}

bool remove_dir(const std::string& path, std::string* error) {
  return ::rmdir(path.c_str()) == 0 || fail(error, "remove", path);
}

bool remove_file(const std::string& path, std::string* error) {
  // ENOENT also covers a missing parent directory; `error` is then left untouched.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT || fail(error, "remove", path);
}

bool rename_no_replace(const std::string& from, const std::string& to, std::string* error) {
  // The kernel checks and renames in one step, so no entry can appear at `to` in between, as it
  // could after a separate existence test.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ||
         fail(error, "rename " + from + " to", to);
}

// O_NONBLOCK keeps the open from waiting for a writer when `path` is a FIFO.
bool set_mode(const std::string& path, uint32_t mode, std::string* error) {
  // Through a descriptor opened without following a symlink, so a link planted there is
  // refused rather than followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A file its owner cannot read: no descriptor, but no link either (lstat tells).
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && ::chmod(path.c_str(), mode) == 0)
      return true;
    return fail(error, "change the mode of", path);
  }
  if (fd < 0) return fail(error, "change the mode of", path);
  bool ok = ::fchmod(fd, mode) == 0;
  // close may change errno, which fail still has to read.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok || fail(error, "change the mode of", path);
}

}  // namespace host
