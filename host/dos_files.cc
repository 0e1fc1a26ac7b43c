// DOS names on the host's file system: lookup by reading directories, errno to DOS errors.
//
// A DOS name is resolved one component at a time. Each component is looked for in its
// directory as spelled, else in the directory's listing, where every entry is compared letter
// by letter, folding only the ASCII letters. Nothing here is ever a pattern: "*", "?", "#" and
// "[" are ordinary letters of a name, because callers' keys become parts of file names.
//
// In a large directory a name of few letters is found sooner by asking for each of its case
// spellings (the exact one first) than by reading the directory: a message name ("7.voi") has
// eight, a mailbox of 60,000 messages as many entries. A run of such names is asked for as
// spelled until one is found only in another case ("7.VOI", a store from DOS); the rest of the
// run is then judged from the directory's listing, whose entries helper threads judge as the
// pieces of the directory are read.
//
// A listing is read once and kept while the directory's stamps (modification and change
// time) stay as they were, so a mailbox of thousands of messages named in the other case is
// not read again for every name; any entry made, removed or renamed in the directory changes
// its stamps and so the next look reads it anew. The status of a file (read-only, directory)
// is never kept: it is asked of the file at each look, since a chmod does not touch the
// directory.
#include "host/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/helper_threads.h"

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

}  // namespace

bool same_dos_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

namespace {

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The kernel's own coarse clock, which stamps the changes of a directory. Asked of the kernel
// directly: a test that fakes the time of day for the programs fakes it in the C library, and
// the directories' stamps are real.
int64_t kernel_now() {
  struct timespec t {};
  if (::syscall(SYS_clock_gettime, CLOCK_REALTIME_COARSE, &t) != 0) return 0;
  return nanos(t);
}

// The hash of a name folded to upper case (FNV-1a), so that names differing only in case meet.
uint64_t folded_hash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) {
    h ^= static_cast<uint8_t>(fold(c));
    h *= 1099511628211ull;
  }
  return h;
}

// A directory read once: every name, found by its folded spelling. The names are kept in one
// buffer and found through an open-addressing table of their positions, so that a directory
// of 60,000 entries costs a few allocations rather than one per name. Each slot keeps the low
// half of its name's hash beside the position, so that a look passes over the other names of
// its cluster without fetching their spellings.
struct Listing {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime = 0, ctime = 0;
  // Whether a later change of the directory is sure to change its stamps: true when the
  // stamps were older than the reading by more than the clock's tick, so that a change in the
  // same tick as the last one seen cannot hide behind an unchanged stamp.
  bool lasting = false;
  int64_t read_at = 0;  // the kernel's time of the reading
  size_t count = 0;     // entries

  void clear() {
    text.clear();
    starts.clear();
    slots.clear();
    count = 0;
  }
  // Room for about n entries, so that reading a large directory does not grow the table
  // step by step.
  void reserve(size_t n) {
    size_t want = 64;
    while (want < n * 2 + 2) want *= 2;
    if (want > slots.size()) rehash(want);
    starts.reserve(n);
    text.reserve(n * 12);
  }
  void add(std::string_view name) {
    if (starts.size() * 2 + 2 > slots.size()) rehash(std::max<size_t>(64, slots.size() * 2));
    place({static_cast<uint32_t>(starts.size()), tag_of(name)});
    starts.push_back(static_cast<uint32_t>(text.size()));
    text.append(name);
    text.push_back('\0');
    ++count;
  }
  void remove(std::string_view name) {
    if (slots.empty()) return;
    size_t mask = slots.size() - 1;
    const uint32_t tag = tag_of(name);
    for (size_t i = tag & mask; slots[i].k != kEmpty; i = (i + 1) & mask) {
      if (slots[i].k != kGone && slots[i].tag == tag && at(slots[i].k) == name) {
        slots[i].k = kGone;
        --count;
        return;
      }
    }
  }
  // The entry that `name` finds: the one spelled exactly so, else the smallest of the
  // spellings that differ from it only in case (so the choice never depends on the
  // directory's order); empty when none.
  // The spelling points into the listing (a NUL follows it) and lasts until the listing changes.
  std::string_view find(std::string_view name) const {
    uint32_t k = find_index(name);
    return k == kNone ? std::string_view() : at(k);
  }
  // The same entry as find, by its place in the order of reading (0 for the first entry
  // read); kNone when none.
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  uint32_t find_index(std::string_view name) const {
    if (slots.empty()) return kNone;
    size_t mask = slots.size() - 1;
    const uint32_t tag = tag_of(name);
    uint32_t best = kNone;
    for (size_t i = tag & mask; slots[i].k != kEmpty; i = (i + 1) & mask) {
      if (slots[i].k == kGone || slots[i].tag != tag) continue;
      std::string_view n = at(slots[i].k);
      if (!same_dos_name(n, name)) continue;
      if (n == name) return slots[i].k;
      if (best == kNone || n < at(best)) best = slots[i].k;
    }
    return best;
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF, kGone = 0xFFFFFFFE;
  struct Slot {
    uint32_t k;    // the position in starts, or kEmpty, kGone
    uint32_t tag;  // the low half of the name's folded hash, which also places it
  };
  static uint32_t tag_of(std::string_view name) { return static_cast<uint32_t>(folded_hash(name)); }
  std::string_view at(uint32_t k) const { return std::string_view(text.data() + starts[k]); }
  void place(Slot s) {
    size_t mask = slots.size() - 1;
    size_t i = s.tag & mask;
    while (slots[i].k != kEmpty) i = (i + 1) & mask;
    slots[i] = s;
  }
  void rehash(size_t size) {
    std::vector<Slot> old;
    old.swap(slots);
    slots.assign(size, Slot{kEmpty, 0});
    for (const Slot& s : old) {
      if (s.k != kEmpty && s.k != kGone) place(s);
    }
  }
  std::string text;              // every name, each ended by a NUL
  std::vector<uint32_t> starts;  // where each name begins in text
  std::vector<Slot> slots;       // the table: positions in starts, by folded hash
};

// How long after a change of a directory its stamps may still show the time of that change:
// two ticks of the kernel's coarse clock, or two seconds on a file system whose stamps hold
// whole seconds (no nanoseconds).
int64_t stamp_margin(const struct stat& st) {
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) return 2'000'000'000;
  struct timespec res {};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return 100'000'000;
  return 2 * std::max<int64_t>(nanos(res), 1'000'000);
}

// Makes *out ready for the names of the directory with the status `st`.
void begin_listing(const struct stat& st, Listing* out) {
  out->clear();
  // A directory's size gives a rough count of its entries (ext4 takes some 24 to 40 bytes an
  // entry, tmpfs 20), bounded so that a directory that was once huge costs no great memory.
  constexpr off_t kBytesPerEntry = 24, kMostReserved = 1 << 17;
  out->reserve(static_cast<size_t>(std::min(st.st_size / kBytesPerEntry, kMostReserved)));
}

// A piece of a directory as the kernel hands it over (getdents64): entries one after another.
using Piece = std::vector<char>;

// Calls f(name) for each entry of the piece but "." and "..".
template <class F>
void each_name(const Piece& piece, const F& f) {
  for (size_t at = 0; at < piece.size();) {
    const auto* e = reinterpret_cast<const struct dirent64*>(piece.data() + at);
    at += e->d_reclen;
    std::string_view name(e->d_name);
    if (name != "." && name != "..") f(name);
  }
}

// Reads the directory `dir` (empty: the current one), whose status was `st` just before, in
// pieces of a few hundred entries, handing each to `take` (which may keep it), and stamps *out
// with what tells whether it is still current later. Returns 0 or an errno.
template <class Take>
int read_pieces(const std::string& dir, const struct stat& st, Listing* out, const Take& take) {
  int64_t start = kernel_now();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  constexpr size_t kPieceBytes = 8192;
  Piece piece;
  for (;;) {
    piece.resize(kPieceBytes);
    ssize_t got = ::getdents64(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    if (got == 0) break;
    piece.resize(static_cast<size_t>(got));
    take(piece);
  }
  ::close(fd);
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->mtime = nanos(st.st_mtim);
  out->ctime = nanos(st.st_ctim);
  int64_t margin = stamp_margin(st);
  out->lasting = start != 0 && out->mtime < start - margin && out->ctime < start - margin;
  out->read_at = start;
  return 0;
}

// Reads the directory `dir` (empty: the current one) into *out. Returns 0 or an errno.
int read_listing(const std::string& dir, const struct stat& st, Listing* out) {
  begin_listing(st, out);
  return read_pieces(dir, st, out, [out](const Piece& piece) {
    each_name(piece, [out](std::string_view name) { out->add(name); });
  });
}

// Whether fileexists would find the file `name` of the open directory `dirfd`: one that
// opens for reading and writing. Judged on its status as the open would judge it, without
// opening it: a directory, a file without its owner write bit (read-only, also for root), a
// socket, or a file this user may not read and write is not one.
bool status_read_write(int dirfd, const char* name, const struct stat& st, uid_t euid);

bool opens_read_write(int dirfd, const char* name, uid_t euid) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, 0) != 0) return false;  // absent, or a link to nowhere
  return status_read_write(dirfd, name, st, euid);
}

// The spellings of `name` that differ from it only in the case of ASCII letters, in ascending
// order (the first that exists is the one a listing's find chooses when the exact spelling is
// absent); `name` itself among them.
std::vector<std::string> case_variants(std::string_view name) {
  std::vector<size_t> letters;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(i);
  }
  std::vector<std::string> out;
  out.reserve(size_t{1} << letters.size());
  for (size_t bits = 0; bits < (size_t{1} << letters.size()); ++bits) {
    std::string v(name);
    for (size_t k = 0; k < letters.size(); ++k) {
      char& c = v[letters[k]];
      bool upper = (bits >> k) & 1;
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a name is found sooner by asking for each of its case spellings than by reading the
// directory `st` (a directory's size gives a rough count of its entries, ext4 takes some 24
// to 40 bytes an entry, tmpfs 20): a message name ("7.voi", three letters) in a mailbox of
// thousands is eight questions instead of a reading of thousands of entries.
bool probe_cheaper(std::string_view name, const struct stat& dir_st) {
  constexpr size_t kMostLetters = 8;  // 256 spellings
  size_t letters = 0;
  for (char c : name) letters += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (letters > kMostLetters) return false;
  constexpr off_t kBytesPerEntry = 24, kProbesPerEntryRead = 4;
  return static_cast<off_t>(size_t{1} << letters) * kProbesPerEntryRead <
         dir_st.st_size / kBytesPerEntry;
}

// Whether a file of the open directory `dirfd` with the given status opens for reading and
// writing (see opens_read_write).
bool status_read_write(int dirfd, const char* name, const struct stat& st, uid_t euid) {
  if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode) || !(st.st_mode & S_IWUSR)) return false;
  if (euid == 0) return true;
  if (st.st_uid == euid) return (st.st_mode & S_IRUSR) != 0;
  return ::faccessat(dirfd, name, R_OK | W_OK, AT_EACCESS) == 0;
}

// The entry of the open directory `dirfd` that `name` finds, asked name by name: the one
// spelled exactly so, else the smallest of the other case spellings; empty when none. A
// symbolic link counts as an entry (also one that points nowhere).
std::string probe_entry(int dirfd, std::string_view name) {
  struct stat st;
  std::string exact(name);
  if (::fstatat(dirfd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
  for (const std::string& v : case_variants(name)) {
    if (v != exact && ::fstatat(dirfd, v.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return v;
  }
  return "";
}

// Whether the entry `entry` of the open directory `dirfd`, whose own status is `st` (a link not
// followed), opens for reading and writing.
bool entry_read_write(int dirfd, const char* entry, struct stat st, uid_t euid) {
  // A link is judged by what it points to; one that points nowhere opens for nothing.
  if (S_ISLNK(st.st_mode) && ::fstatat(dirfd, entry, &st, 0) != 0) return false;
  return status_read_write(dirfd, entry, st, euid);
}

// Whether fileexists finds `name` in the open directory `dirfd` under that very spelling
// (one system call for a plain file); false also when that spelling is not there at all.
bool exact_read_write(int dirfd, const std::string& name, uid_t euid) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return entry_read_write(dirfd, name.c_str(), st, euid);
}

// Whether fileexists finds `name` in the open directory `dirfd`, asked name by name as
// probe_entry finds it: one system call for a plain file spelled as asked, two for one spelled
// in capitals (the smallest other spelling, tried first).
bool probe_read_write(int dirfd, const std::string& name, uid_t euid) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return entry_read_write(dirfd, name.c_str(), st, euid);
  for (const std::string& v : case_variants(name)) {
    if (v != name && ::fstatat(dirfd, v.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return entry_read_write(dirfd, v.c_str(), st, euid);
  }
  return false;
}

// A token for a private name: 8 hexadecimal digits that no other process is likely to draw.
std::string private_token() {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static uint32_t count = 0;
    r = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(kernel_now()) ^
        ++count;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x", r);
  return text;
}

// The result of resolving a DOS name.
struct Resolved {
  int error = kOk;        // kPathNotFound / kAccessDenied when a directory component failed
  std::string path;       // the host path (meaningful when error is kOk)
  bool exists = false;    // the last component was found
  struct stat st {};      // its status when it exists
  std::string dir;        // the host directory that holds it
  std::string leaf;       // its name there
  struct stat dir_st {};  // the directory's status when it was looked at
  bool dir_known = false;
};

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
        // Never through a link planted under the name: the file it points to is not ours to
        // truncate.
        flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
    }
    int fd;
    do {
      fd = ::open(r.path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return errno == ELOOP && mode == OpenMode::kCreate ? kAccessDenied : dos_error(errno);
    // The name may have changed between the look-up and the open; a directory is still no file.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return kAccessDenied;
    }
    if (mode == OpenMode::kCreate && !r.exists) note_change(r, "", r.leaf);
    *out = std::make_unique<PosixFile>(fd);
    return kOk;
  }

  // Keeps the listings up to date after a rename from `f` to `t`.
  void note_rename(const Resolved& f, const Resolved& t) {
    if (f.dir == t.dir) {
      note_change(t, f.leaf, t.leaf);
    } else {
      note_change(f, f.leaf, "");
      note_change(t, "", t.leaf);
    }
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
      note_rename(f, t);
      return kOk;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return dos_error(errno);
    if (::link(f.path.c_str(), t.path.c_str()) != 0) return dos_error(errno);
    if (::unlink(f.path.c_str()) != 0) {
      int err = errno;
      ::unlink(t.path.c_str());
      return dos_error(err);
    }
    note_rename(f, t);
    return kOk;
  }

  int replace(std::string_view from, std::string_view to) override {
    Resolved f = resolve(from);
    if (f.error != kOk) return f.error;
    if (!f.exists) return kFileNotFound;
    Resolved t = resolve(to);
    if (t.error != kOk) return t.error;
    struct stat st;
    if (::lstat(t.path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR))) {
      return kAccessDenied;
    }
    if (::rename(f.path.c_str(), t.path.c_str()) != 0) return dos_error(errno);
    note_rename(f, t);
    return kOk;
  }

  int remove(std::string_view dos_name) override {
    Resolved r = resolve(dos_name);
    if (r.error != kOk) return r.error;
    if (!r.exists) return kFileNotFound;
    // DOS deletes neither directories nor read-only files.
    if (S_ISDIR(r.st.st_mode) || !(r.st.st_mode & S_IWUSR)) return kAccessDenied;
    if (::unlink(r.path.c_str()) != 0) return dos_error(errno);
    note_change(r, r.leaf, "");
    return kOk;
  }

  bool occupied(std::string_view dos_name) override {
    Resolved r = resolve(dos_name);
    struct stat st;
    return r.error == kOk && ::lstat(r.path.c_str(), &st) == 0;
  }

  bool is_link(std::string_view dos_name) override {
    Resolved r = resolve(dos_name);
    struct stat st;
    return r.error == kOk && ::lstat(r.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  size_t count_existing(std::string_view dos_dir, const std::function<std::string(size_t)>& name_at,
                        size_t limit) override {
    Resolved r = resolve(dos_dir);
    if (r.error != kOk || !r.exists || !S_ISDIR(r.st.st_mode)) return 0;
    int dirfd = ::open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    size_t n = 0;
    struct statvfs vfs;
    // On a file system mounted read-only no file opens for writing.
    if (::fstatvfs(dirfd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
      ::close(dirfd);
      return 0;
    }
    if (limit > 0 && probe_cheaper(name_at(0), r.st)) {
      n = count_by_spelling(r.path, dirfd, name_at, limit);
    } else if (const Listing* names = listing(r.path)) {
      // The run cannot be longer than the directory has entries.
      n = first_failing(
          [dirfd, names](const std::string& name, uid_t euid) {
            std::string_view entry = names->find(name);  // a NUL follows it in the listing
            return !entry.empty() && opens_read_write(dirfd, entry.data(), euid);
          },
          name_at, std::min(limit, names->count));
    }
    ::close(dirfd);
    return n;
  }

  int create_private(std::string_view prefix, std::string_view suffix, std::unique_ptr<File>* out,
                     std::string* dos_name) override {
    out->reset();
    size_t cut = prefix.find_last_of("\\/");
    std::string_view dir_part = cut == std::string_view::npos ? "" : prefix.substr(0, cut + 1);
    std::string_view start = prefix.substr(dir_part.size());
    Resolved d = resolve(dir_part);
    if (d.error != kOk) return d.error;
    if (!d.exists || !S_ISDIR(d.st.st_mode)) return kPathNotFound;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string leaf = std::string(start) + private_token() + std::string(suffix);
      std::string path = join(d.path, leaf);
      int fd = create_locked(d.path, path);
      if (fd == -EEXIST) continue;
      if (fd < 0) return dos_error(-fd);
      Resolved made;
      made.dir = d.path;
      made.dir_st = d.st;
      made.dir_known = true;
      note_change(made, "", leaf);
      *dos_name = std::string(dir_part) + leaf;
      *out = std::make_unique<PosixFile>(fd);
      return kOk;
    }
    return kAccessDenied;
  }

  int lock(std::string_view dos_name, std::unique_ptr<File>* holder) override {
    holder->reset();
    Resolved r = resolve(dos_name);
    if (r.error != kOk) return r.error;
    if (!r.exists) return kFileNotFound;
    // Not through a link, and never waiting on a planted FIFO.
    int fd = ::open(r.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ELOOP ? kAccessDenied : dos_error(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return kAccessDenied;
    }
    *holder = std::make_unique<PosixFile>(fd);
    return kOk;
  }

  int find(std::string_view dos_dir, std::string_view prefix, std::string_view suffix,
           std::vector<std::string>* names) override {
    names->clear();
    Resolved r = resolve(dos_dir);
    if (r.error != kOk) return r.error;
    if (!r.exists || !S_ISDIR(r.st.st_mode)) return kPathNotFound;
    DIR* d = ::opendir(r.path.c_str());
    if (d == nullptr) return dos_error(errno, true);
    std::vector<std::pair<int64_t, std::string>> found;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.size() < prefix.size() + suffix.size() ||
          !same_dos_name(n.substr(0, prefix.size()), prefix) ||
          !same_dos_name(n.substr(n.size() - suffix.size()), suffix)) {
        continue;
      }
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) found.emplace_back(nanos(st.st_mtim), std::string(n));
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    for (auto& f : found) names->push_back(std::move(f.second));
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
  // count_existing for names of few letters in a large directory. Each name is asked for as
  // spelled, one status call and no reading of the directory: the whole run when its names are
  // spelled so (mervo's own "7.voi"). At the first name not found so, its other spellings are
  // asked for; when one of them counts (a store carried over from DOS, "7.VOI"), the rest of
  // the run is judged from the listing rather than by asking in vain for the exact spelling of
  // every name and then for another: the directory is read while helper threads judge its
  // entries as they come, so that the judging is done about when the reading is.
  size_t count_by_spelling(const std::string& dir, int dirfd,
                           const std::function<std::string(size_t)>& name_at, size_t limit) {
    size_t n = first_failing([dirfd](const std::string& name,
                                     uid_t euid) { return exact_read_write(dirfd, name, euid); },
                             name_at, limit);
    if (n >= limit) return n;
    std::string name = name_at(n);
    // An exact spelling that is there but does not open ends the run, as does a name that is
    // in no spelling at all.
    if (!single_name(name) || !probe_read_write(dirfd, name, ::geteuid())) return n;
    if (++n >= limit) return n;
    auto rest = [&](size_t i) { return name_at(n + i); };
    struct stat st;
    if (::fstat(dirfd, &st) != 0) return n;
    if (const Listing* kept = kept_listing(dir, st)) {
      return n + first_failing(
                     [dirfd, kept](const std::string& name, uid_t euid) {
                       std::string_view entry = kept->find(name);  // a NUL follows it
                       return !entry.empty() && opens_read_write(dirfd, entry.data(), euid);
                     },
                     rest, std::min(limit - n, kept->count));
    }
    Listing fresh;
    std::vector<uint8_t> opens;
    if (read_judged(dir, dirfd, st, &fresh, &opens) != 0) return n;
    const Listing* names = keep_listing(dir, std::move(fresh));
    return n + first_failing(
                   [names, &opens](const std::string& name, uid_t) {
                     uint32_t k = names->find_index(name);
                     return k != Listing::kNone && opens[k];
                   },
                   rest, std::min(limit - n, names->count));
  }

  // Reads the directory `dir` (open as `dirfd`, with the status `st`) into *out, as the kept
  // listings are read, and meanwhile judges every entry as fileexists would: helper threads
  // take the pieces of the directory as they are read, and one more enters their names into
  // *out, so that this thread does nothing but read. (*opens)[k] tells of the entry read k-th.
  // Returns 0 or an errno.
  static int read_judged(const std::string& dir, int dirfd, const struct stat& st, Listing* out,
                         std::vector<uint8_t>* opens) {
    struct Batch {
      Piece piece;
      size_t first = 0;  // the place of its first entry in the order of reading
      std::vector<uint8_t> opens;
    };
    const uid_t euid = ::geteuid();
    std::mutex m;
    std::condition_variable to_judge, to_enter;  // a batch more, or the end of the reading
    std::deque<Batch> batches;  // a batch taken stays where it is while more are added
    size_t judged = 0, entered = 0;
    bool read = false;
    // The next batch that `*done` counts up to; null once every batch is taken and the reading
    // is over.
    auto take = [&](size_t* done, std::condition_variable& more) -> Batch* {
      std::unique_lock<std::mutex> hold(m);
      more.wait(hold, [&] { return *done < batches.size() || read; });
      return *done < batches.size() ? &batches[(*done)++] : nullptr;
    };
    auto judge = [&] {
      while (Batch* b = take(&judged, to_judge)) {
        each_name(b->piece, [&](std::string_view name) {
          b->opens.push_back(opens_read_write(dirfd, name.data(), euid));  // a NUL follows it
        });
      }
    };
    auto enter_one = [out](Batch* b) {
      b->first = out->count;
      each_name(b->piece, [out](std::string_view name) { out->add(name); });
    };
    auto enter = [&] {
      begin_listing(st, out);
      while (Batch* b = take(&entered, to_enter)) enter_one(b);
    };
    // Beside this thread, one enters the names and up to eight judge them (a judging thread
    // keeps up with about a sixth of the reading), never more than the processors: on two,
    // this thread enters the names itself and one helper judges; on one, this thread judges
    // them all once it has read the directory.
    const size_t processors = usable_processors();
    const bool enterer = processors >= 3;
    if (!enterer) begin_listing(st, out);
    std::vector<std::thread> helpers =
        start_helpers(std::min<size_t>(processors - 1 - (enterer ? 1 : 0), 8), judge);
    if (enterer) {
      std::vector<std::thread> one = start_helpers(1, enter);
      helpers.push_back(std::move(one.front()));
    }
    int err = read_pieces(dir, st, out, [&](Piece& piece) {
      Batch* b;
      {
        std::lock_guard<std::mutex> hold(m);
        batches.emplace_back();
        b = &batches.back();
        b->piece.swap(piece);
      }
      to_judge.notify_one();
      if (!enterer) enter_one(b);
      if (enterer) to_enter.notify_one();
    });
    {
      std::lock_guard<std::mutex> hold(m);
      read = true;
    }
    to_judge.notify_all();
    to_enter.notify_all();
    judge();  // this thread judges what is left once it has read the directory
    for (std::thread& t : helpers) t.join();
    if (err != 0) return err;
    opens->assign(out->count, 0);
    for (const Batch& b : batches) {
      std::copy(b.opens.begin(), b.opens.end(), opens->begin() + static_cast<ptrdiff_t>(b.first));
    }
    return 0;
  }

  // Whether `name` is a single name inside a directory, which fileexists may find there.
  static bool single_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/") == std::string::npos;
  }

  // The first index below `end` whose name fileexists would not find in the directory
  // (`end` when all are found): a name the listing lacks, or a file that would not open for
  // reading and writing. The status of each file is one system call; a long run is looked at
  // by a few threads at once, each spelling and looking at stretches of the numbers (the
  // answer is the first failure of all), with every signal held off them, so that the
  // program's handlers run on its own thread as before. The threads pay only on more than one
  // processor, so there are never more of them than the processors this process may run on.
  // `found(name, euid)` says whether fileexists finds the single name in the directory, from a
  // listing or asked name by name.
  template <class Found>
  static size_t first_failing(const Found& found, const std::function<std::string(size_t)>& name_at,
                              size_t end) {
    const uid_t euid = ::geteuid();
    std::atomic<size_t> first{end};
    auto check = [&](size_t from, size_t to) {
      for (size_t i = from; i < to && i < first.load(std::memory_order_relaxed); ++i) {
        std::string name = name_at(i);
        if (!single_name(name) || !found(name, euid)) {
          size_t seen = first.load();
          while (i < seen && !first.compare_exchange_weak(seen, i)) {
          }
          return;
        }
      }
    };
    // The first stretch on this thread alone: a short run ends there without a thread started.
    // The rest in stretches that the threads take in order as they come free, so that however
    // long the run turns out (the end may lie far below `end`), no thread is left alone with
    // a long stretch while the others wait.
    constexpr size_t kAlone = 2048, kStretch = 1024;
    check(0, std::min(end, kAlone));
    size_t threads = threads_to_use();
    if (first.load() < end || end <= kAlone || threads <= 1) {
      check(kAlone, end);
      return first.load();
    }
    std::atomic<size_t> next{kAlone};
    auto take = [&] {
      for (;;) {
        size_t from = next.fetch_add(kStretch);
        if (from >= end || from >= first.load(std::memory_order_relaxed)) return;
        check(from, std::min(end, from + kStretch));
      }
    };
    std::vector<std::thread> workers = start_helpers(threads - 1, take);
    take();
    for (std::thread& w : workers) w.join();
    return first.load();
  }

  // A new file at `path` in the directory `dir`, created exclusively and locked before its
  // name appears, so that no other process can take its lock first: made unnamed in the
  // directory (O_TMPFILE), locked, then linked under the name (which fails on any existing
  // entry, a link included). File systems without unnamed files get an exclusive create and
  // the lock right behind it. Returns the descriptor, or minus an errno.
  static int create_locked(const std::string& dir, const std::string& path) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          return fd;
        }
        int err = errno;
        if (err == EEXIST) {
          ::close(fd);
          return -EEXIST;
        }
      }
      ::close(fd);  // no /proc, or no link from it: the plain way below
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return -errno;
    ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
  }

  // A listing read (or brought up to date) right after a change of the directory is trusted
  // for this long only: a change by another process in the same tick of the clock would not
  // show in the stamps, and so is missed for at most this time, as a look-up that read the
  // directory just before that change would miss it.
  static constexpr int64_t kTrustFresh = 1'000'000'000;

  static bool current(const Listing& l, const struct stat& st) {
    if (l.dev != st.st_dev || l.ino != st.st_ino || l.mtime != nanos(st.st_mtim) ||
        l.ctime != nanos(st.st_ctim)) {
      return false;
    }
    return l.lasting || kernel_now() - l.read_at < kTrustFresh;
  }

  // Brings the kept listing of r.dir up to date after this process changed the directory
  // (`gone` removed from it, `added` entered; either may be empty), when the listing was
  // current just before; forgets it otherwise.
  void note_change(const Resolved& r, std::string_view gone, std::string_view added) {
    for (auto it = listings_.begin(); it != listings_.end(); ++it) {
      if (it->first != r.dir) continue;
      Listing& l = it->second;
      struct stat now;
      if (!r.dir_known || !current(l, r.dir_st) ||
          ::stat(r.dir.empty() ? "." : r.dir.c_str(), &now) != 0) {
        listings_.erase(it);
        return;
      }
      if (!gone.empty()) l.remove(gone);
      if (!added.empty() && l.find(added) != added) l.add(added);
      l.mtime = nanos(now.st_mtim);
      l.ctime = nanos(now.st_ctim);
      l.lasting = false;
      l.read_at = kernel_now();
      return;
    }
  }

  // The directory `dir` as read once: from the last reading while the directory's stamps
  // say it has not changed since, else read anew. Null when it cannot be read.
  const Listing* listing(const std::string& dir, int* err = nullptr) {
    int ignored;
    if (err == nullptr) err = &ignored;
    *err = 0;
    struct stat st;
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
      *err = errno;
      return nullptr;
    }
    if (const Listing* kept = kept_listing(dir, st)) return kept;
    Listing fresh;
    if ((*err = read_listing(dir, st, &fresh)) != 0) return nullptr;
    return keep_listing(dir, std::move(fresh));
  }

  // The kept listing of `dir` while the directory's status `st` says it has not changed since;
  // null otherwise (and a listing that is out of date is forgotten).
  const Listing* kept_listing(const std::string& dir, const struct stat& st) {
    for (auto it = listings_.begin(); it != listings_.end(); ++it) {
      if (it->first != dir) continue;
      if (current(it->second, st)) {
        listings_.splice(listings_.begin(), listings_, it);
        return &listings_.front().second;
      }
      listings_.erase(it);
      break;
    }
    return nullptr;
  }

  // Keeps the listing just read of `dir`, the most recently used one.
  const Listing* keep_listing(const std::string& dir, Listing&& fresh) {
    listings_.emplace_front(dir, std::move(fresh));
    constexpr size_t kKept = 8;  // a call uses the voice directory and a few mailboxes
    if (listings_.size() > kKept) listings_.pop_back();
    return &listings_.front().second;
  }

  // Looks for `name` in the host directory `dir`: the entry spelled exactly so, else the one
  // the directory's listing finds without regard to case. Sets *found to its spelling (empty
  // when there is none). Returns 0, or an errno when the directory cannot be read.
  int find_entry(const std::string& dir, std::string_view name, std::string* found) {
    struct stat st;
    std::string exact = join(dir, name);
    if (::lstat(exact.c_str(), &st) == 0) {
      *found = std::string(name);
      return 0;
    }
    struct stat dst;
    if (::stat(dir.empty() ? "." : dir.c_str(), &dst) == 0 && probe_cheaper(name, dst)) {
      int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd >= 0) {
        *found = probe_entry(dirfd, name);
        ::close(dirfd);
        return 0;
      }
    }
    int err = 0;
    const Listing* l = listing(dir, &err);
    if (l == nullptr) return err;
    *found = l->find(name);
    return 0;
  }

  Resolved resolve(std::string_view dos_name) {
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
    struct stat dir_st {};
    bool dir_known = false;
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
        r.dir = dir;
        r.leaf = spelled;
        r.dir_st = dir_st;
        r.dir_known = dir_known;
        return r;
      }
      if (!exists || !S_ISDIR(st.st_mode)) {
        r.error = (exists || errno == ENOENT || errno == ENOTDIR) ? kPathNotFound
                                                                  : dos_error(errno, true);
        r.path = path;
        return r;
      }
      dir = path;
      dir_st = st;
      dir_known = true;
    }
    return r;
  }

  std::string root_;
  std::list<std::pair<std::string, Listing>> listings_;  // most recently used first
};

}  // namespace

std::unique_ptr<FileSystem> make_dos_files(std::string root) {
  return std::make_unique<DosFiles>(std::move(root));
}

}  // namespace host
