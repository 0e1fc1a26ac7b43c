/*
 * Brings readdir's type byte and lstat's mode bits to one EntryKind, so a listed kind compares
 * directly with a later entry_status.
 */
#include "host/entry_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace host {

namespace {

EntryKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::kFile;
  if (S_ISDIR(m)) return EntryKind::kDirectory;
  if (S_ISLNK(m)) return EntryKind::kLink;
  return EntryKind::kOther;
}

EntryKind kind_of_type(unsigned char t) {
  switch (t) {
    case DT_REG:
      return EntryKind::kFile;
    case DT_DIR:
      return EntryKind::kDirectory;
    case DT_LNK:
      return EntryKind::kLink;
    // Kept apart from kOther: the type was not given, and entry_status can still find it.
    case DT_UNKNOWN:
      return EntryKind::kUnknown;
    default:
      return EntryKind::kOther;
  }
}

}  // namespace

bool each_entry_name(const std::string& dir,
                     const std::function<void(std::string_view, EntryKind)>& f, int* err) {
  *err = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = errno;
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    // The view points into readdir's buffer, so f must copy a name it keeps.
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    f(name, kind_of_type(e->d_type));
  }
  ::closedir(d);
  return true;
}

std::optional<EntryStatus> entry_status(const std::string& path) {
  struct stat st;
  // Any lstat failure gives nothing, a denied directory as well as a missing name.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  EntryStatus s;
  s.kind = kind_of_mode(st.st_mode);
  s.size = st.st_size;
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.inode = st.st_ino;
  return s;
}

}  // namespace host
