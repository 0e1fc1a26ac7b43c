// A directory's names without looking at its files, and one entry's status.
//
// A mailbox of tens of thousands of messages is read by its names alone (one pass of readdir,
// the kind of each entry from the directory itself); only the few files that are shown are
// looked at, one by one. Neither follows a symlink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host {

enum class EntryKind { kUnknown, kFile, kDirectory, kLink, kOther };

// Calls f(name, kind) for each entry of `dir` but "." and "..", in the directory's order; the
// kind is kUnknown where the file system does not tell it. False with *err (errno) when `dir`
// cannot be read.
bool each_entry_name(const std::string& dir,
                     const std::function<void(std::string_view, EntryKind)>& f, int* err);

struct EntryStatus {
  EntryKind kind = EntryKind::kUnknown;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // nanoseconds since the epoch
  uint64_t inode = 0;
};

// The entry at `path` itself (lstat); nothing when there is none.
std::optional<EntryStatus> entry_status(const std::string& path);

}  // namespace host
