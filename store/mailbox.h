// A store's mailboxes and their messages as the directories show them.
//
// Mailboxes and messages are found by reading directories, never by joining a name that came
// from outside: a mailbox is an entry of the voice directory that is a real directory (not a
// symlink) named by 1 to 3 keys from 0-9 and #; a message is an entry named as message_name
// writes it (message_number). Every file is judged itself, never through a symlink. Each file
// comes with its identity (inode, modification time, size), which renames keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/service_files.h"
#include "store/store_host.h"

namespace store {

// One stored message file as found on disk.
struct Message {
  uint16_t number = 0;
  std::string file;       // the entry's name as spelled on disk ("0.voi")
  std::string path;       // its host path
  std::string key;        // stays the same across renames: "inode-mtime-size"
  int64_t size = 0;       // bytes
  int64_t mtime_ns = 0;   // arrival time (renames keep it)
  double seconds = 0;     // length of the voice data; 0 when unreadable
  bool readable = false;  // a regular voice file whose data can be decoded
  std::string problem;    // why not, for people
  bool in_list = false;   // within the run 0, 1, ... that mervo counts
  bool heard = false;     // before next.idx (and in the list)
};

struct Mailbox {
  std::string name;                  // "333"
  std::string dos;                   // DOS name of its directory, voicedir + name
  std::string path;                  // host path of its directory
  bool greeting = false;             // HELLO.VOI present: callers can reach it
  int passwords = 0;                 // number of .PWD files
  std::optional<uint16_t> next_idx;  // absent: every message heard
  std::string next_idx_problem;      // a next.idx that cannot be read
  bool journal = false;              // an interrupted renumbering waits to be finished
  std::vector<Message> messages;     // by number
  uint16_t count = 0;                // the run 0 .. count-1 that mervo counts (count_messages)
  std::vector<uint16_t> doubled;     // numbers spelled twice on disk ("1.voi" and "1.VOI")
  bool news = false;       // NEWS.VOI: a recording that ended on silence; the next one replaces it
  bool recording = false;  // a private recording: being made, or left for the next call to file
  size_t count_new() const;
  const Message* find(uint16_t number) const;
};

// True for 1 to 3 characters from 0-9 and #.
bool valid_mailbox_name(std::string_view name);

// The mailboxes under the voice directory `voicedir_path` (a host path), by name.
std::vector<std::string> mailbox_names(const std::string& voicedir_path);

// The key that identifies a file across renames: "inode-mtime-size" of the entry itself.
std::string file_key(const host::DirEntry& e);

// One installation's message store: the voice directory by its DOS name under the host's files
// (ending with "\") and by its host path.
class Store {
 public:
  Store(StoreHost& h, std::string voicedir, std::string voicedir_path)
      : host_(h), voicedir_(std::move(voicedir)), voicedir_path_(std::move(voicedir_path)) {}

  StoreHost& host() { return host_; }
  const std::string& voicedir() const { return voicedir_; }
  const std::string& voicedir_path() const { return voicedir_path_; }

  std::vector<std::string> mailbox_names() const { return store::mailbox_names(voicedir_path_); }
  // Looks `name` up among the mailboxes; throws StoreError (kNotFound) when there is none.
  // Without `headers` the messages' headers are not read (readable, problem and seconds stay
  // unset): what a renumbering needs of 60,000 messages is their names and identities.
  Mailbox mailbox(const std::string& name, bool headers = true);
  // The store lock's host path.
  std::string lock_path() const;

 private:
  StoreHost& host_;
  std::string voicedir_, voicedir_path_;
};

}  // namespace store
