// The messages of a store as the directories show them, to find what a call filed.
//
// A snapshot lists every numbered message ("0.voi", "17.VOI", ...: digits, a dot and "voi" in
// any case) in every mailbox directory under the voice directory. What the snapshot after a call
// holds and the one before did not (a new name, or a new file under an old name) was filed by
// the call, whatever the call's trace says; an unfiled NEWS.VOI is not a message yet. A file is
// the same file when its inode, size and modification time are (a freed inode is soon reused).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace line {

struct FiledMessage {
  std::string mailbox;  // the directory's name, "333"
  std::string file;     // absolute path
  std::string name;     // "0.voi"
  double seconds = 0;   // length of the voice data at the rate of its compression
  int64_t mtime_ns = 0;
};

struct StoreSnapshot {
  struct Seen {
    uint64_t inode;
    int64_t mtime_ns;
    int64_t size;
  };
  std::map<std::string, Seen> files;  // by absolute path
};

// True for the name of a numbered message.
bool is_message_name(const std::string& name);

// The messages under `voicedir` (an absolute host path) now.
StoreSnapshot snapshot_store(const std::string& voicedir);

// What `after` holds that `before` did not, oldest first (by modification time, then name).
std::vector<FiledMessage> filed_between(const std::string& voicedir, const StoreSnapshot& before,
                                        const StoreSnapshot& after);

// The messages a call's console output says it filed: mervo writes "MERVO: Sorting
// .\voice\333\4.VOI." before each attempt to file a recording as number 4, and goes on to
// the next number when that one was taken meanwhile (by another line on the same store), so
// the last of a run of such lines names the file. Returned as (mailbox, number).
std::vector<std::pair<std::string, std::string>> filed_in_trace(const std::string& console);

// Keeps the messages that the trace names: when several lines share a store, the directories
// also gain what the other lines filed meanwhile.
std::vector<FiledMessage> named_in_trace(const std::vector<FiledMessage>& found,
                                         const std::string& console);

// The length in seconds of a voice file of `size` bytes whose header has compression byte
// `compression` (0 when the compression is unknown).
double voice_seconds(int64_t size, uint8_t compression);

}  // namespace line
