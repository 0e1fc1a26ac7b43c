// The serial device's lock in the UUCP style that other serial programs honour, so that
// mervo-line never fights a dialer, a getty or a terminal program for the modem.
//
// The lock is a file "LCK..<name>" in a lock directory (/var/lock), <name> being the device's
// name below /dev with any further "/" written as "_" (/dev/ttyUSB0 -> LCK..ttyUSB0; a link
// such as /dev/serial/by-id/... is locked under the device it points to). It holds
// the owner's process id as ten ASCII characters, right-aligned, and a newline. The file is
// written under a name of our own first and then linked into place, so nobody ever sees a half
// written lock, and two takers can never both win. A lock whose process no longer exists (or
// that holds no process id at all) is stale: it is removed and taken over. A lock of a live
// process is refused with a message naming that process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace host {

class UucpLock {
 public:
  // The lock file of `device` in `dir`.
  static std::string path_for(std::string_view dir, std::string_view device);
  // Takes the lock for this process. Returns null with a one-line reason in *error when a live
  // process holds it or the file cannot be made. *note tells of a stale lock taken over.
  static std::unique_ptr<UucpLock> take(std::string_view dir, std::string_view device,
                                        std::string* error, std::string* note);
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;
  ~UucpLock();  // removes the file, if it still names this process

  const std::string& path() const { return path_; }

 private:
  explicit UucpLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The process id a lock file names, or 0 when it names none (absent, empty, not a number).
int uucp_lock_owner(const std::string& path);

}  // namespace host
