// The messages of a whole store at one moment, to find what a call filed.
//
// A snapshot lists every message of every mailbox under the voice directory (the mailboxes and
// messages that mailbox.h finds). What the snapshot after a call holds and the one before did
// not (a new name, or a new file under an old name) was filed meanwhile; an unfiled NEWS.VOI is
// not a message yet. A file is the same file when its inode, size and modification time are (a
// freed inode is soon reused).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace store {

struct FiledMessage {
  std::string mailbox;  // the directory's name, "333"
  std::string file;     // absolute path
  std::string name;     // "0.voi"
  double seconds = 0;   // length of the voice data (message_seconds)
  int64_t mtime_ns = 0;
  std::string key;  // its identity across renames (mailbox.h, file_key)
};

struct StoreSnapshot {
  struct Seen {
    uint64_t inode;
    int64_t mtime_ns;
    int64_t size;
  };
  std::map<std::string, Seen> files;  // by absolute path
};

// The messages under `voicedir` (a host path) now.
StoreSnapshot snapshot_store(const std::string& voicedir);

// What `after` holds that `before` did not, oldest first (by modification time, then name).
std::vector<FiledMessage> filed_between(const std::string& voicedir, const StoreSnapshot& before,
                                        const StoreSnapshot& after);

}  // namespace store
