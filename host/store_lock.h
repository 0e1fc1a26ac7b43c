// The message store's lock: a file of its own in the voice directory, held with flock(2).
//
// A call holds it shared for its whole length (the line supervisor takes it before it starts
// mervo); a tool that renumbers or deletes messages holds it exclusively, so that it never moves
// a file under a running call. Several calls on several lines share the store at once. The lock
// goes with the process: a killed holder releases it, and the descriptor is never inherited
// by programs the holder starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace host {

// The lock file's name inside the voice directory.
inline constexpr std::string_view kStoreLockName = "store.lck";

class StoreLock {
 public:
  enum class Kind { kShared, kExclusive };

  // Takes the lock on the file `path` (created with mode 0600 when absent; a symlink there is
  // refused), waiting at most `timeout_ms` milliseconds for a holder of the other kind (0: one
  // try). Returns null with a one-line reason in *error when the lock is held too long or the
  // file cannot be opened.
  static std::unique_ptr<StoreLock> take(const std::string& path, Kind kind, int timeout_ms,
                                         std::string* error);
  // The lock file of the store under a voice directory (with or without a final separator).
  static std::string path_in(std::string_view voicedir);

  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();  // releases the lock

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace host
