// What a directory holds and the changes to its entries, never through a symlink: listing with
// each entry's kind, size, modification time and inode; one entry's status; making and removing
// files and directories; a rename that never replaces; a file's permission bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct DirEntry {
  std::string name;
  bool directory = false;
  bool regular = false;  // a plain file (not a symlink, device, ...)
  bool symlink = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  uint64_t inode = 0;
  uint32_t mode = 0;  // the permission bits (07777)
  uint32_t uid = 0;   // the owner
};

// The entries of `dir` (without "." and ".."), in no particular order; empty with *err set
// (errno) when it cannot be read.
std::vector<DirEntry> list_dir(const std::string& dir, int* err);

// The entry at `path` itself (a symlink is reported as one, not followed); nothing when there
// is none. `name` is the last component of the path.
std::optional<DirEntry> entry_at(const std::string& path);

// The uid this program runs as.
uint32_t own_uid();

// Each of these returns false with a one-line reason (naming the path) in *error.
bool make_dir(const std::string& path, uint32_t mode, std::string* error);
// Removes an empty directory.
bool remove_dir(const std::string& path, std::string* error);
// Removes a file (or a symlink itself); a file that is not there is no error.
bool remove_file(const std::string& path, std::string* error);
// Renames `from` to `to`, which must not exist: an entry there is never replaced (EEXIST).
bool rename_no_replace(const std::string& from, const std::string& to, std::string* error);
// Sets the permission bits of `path` (not through a symlink: a symlink is refused).
bool set_mode(const std::string& path, uint32_t mode, std::string* error);

}  // namespace host
