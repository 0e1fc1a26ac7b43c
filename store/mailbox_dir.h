// Which directories are mailboxes: a real directory of the voice directory. One that stands
// there as a symbolic link is no mailbox, to mervo, mervo-line and mervo-box alike: callers
// cannot choose it, nothing is recorded, filed or written into it, and the PC side neither
// lists it nor counts what it holds. (Following it would let whoever can plant a link in the
// voice directory steer the store's writes anywhere the line's user may write.) A header
// without code: the voice engine asks it before it creates a recording.
#pragma once

#include <string>
#include <string_view>

#include "host/host.h"
#include "host/text_file.h"

namespace store {

// The directory part of a DOS file name: "…\333" for "…\333\NEWS.VOI".
inline std::string_view directory_of(std::string_view dos_name) {
  size_t sep = dos_name.find_last_of("\\/");
  return sep == std::string_view::npos ? std::string_view() : dos_name.substr(0, sep);
}

// True when the mailbox directory `dos_dir` is a symbolic link, so no mailbox.
inline bool linked_mailbox(host::FileSystem& fs, std::string_view dos_dir) {
  return !dos_dir.empty() && fs.is_link(dos_dir);
}

// A mailbox exists for callers exactly when its greeting does, in a real directory.
inline bool mailbox_exists(host::Host& h, std::string_view voicedir, std::string_view box) {
  std::string dir = std::string(voicedir) + std::string(box);
  return !linked_mailbox(h.files(), dir) && host::fileexists(h, dir + "\\HELLO.VOI");
}

}  // namespace store
