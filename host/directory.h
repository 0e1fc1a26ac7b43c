// What a directory holds and the changes to its entries, never through a symlink: listing with
// each entry's kind, size, modification time and inode; one entry's status; making and removing
// files and directories; a rename that never replaces; a file's permission bits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// What each entry's name alone tells, without looking at the file: the kind the directory
// records (kUnknown where the file system does not record it).
enum class EntryKind { kUnknown, kFile, kDirectory, kLink, kOther };

// Calls f(name, kind) for each entry of `dir` but "." and "..", in the directory's order, in
// one pass that opens no file (a mailbox of tens of thousands of messages is read so). False
// with *err (errno) when `dir` cannot be read.
bool each_entry_name(const std::string& dir,
                     const std::function<void(std::string_view, EntryKind)>& f, int* err);

// The entry at `path` itself (a symlink is reported as one, not followed); nothing when there
// is none (with the reason, errno, in *err). `name` is the last component of the path.
std::optional<DirEntry> entry_at(const std::string& path, int* err = nullptr);

// True when `path` is a directory or a symlink to one.
bool is_directory(const std::string& path);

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
