// The installation and its mailboxes as mervo-box sees them.
//
// An installation is the directory that mervo runs from: its dovuz.ini names the voice
// directory (".\voice\" when there is none), and the voice directory holds one directory per
// mailbox. Mailboxes and messages are found by reading directories, never by joining a name
// that came from outside: a mailbox is an entry of the voice directory that is a real directory
// (not a symlink) named by 1 to 3 keys from 0-9 and #; a message is an entry named as
// callflow::message_name writes it. Only regular files are ever opened, and never through a
// symlink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "box/store_host.h"

namespace box {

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
  bool news = false;                 // a recording not yet filed (NEWS.VOI)
  size_t count_new() const;
  const Message* find(uint16_t number) const;
};

// True for 1 to 3 characters from 0-9 and #.
bool valid_mailbox_name(const std::string& name);

// The key that identifies a file across renames (inode, modification time, size), or empty when
// it cannot be looked at. lstat: a symlink is judged itself, never its target.
std::string file_key(const std::string& path);

class Installation {
 public:
  // Opens the installation in `dir`. Throws BoxError with one line when it is not one.
  explicit Installation(const std::string& dir);

  const std::string& root() const { return root_; }
  const std::string& voicedir() const { return voicedir_; }  // DOS, ends with "\"
  const std::string& voicedir_path() const { return voicedir_path_; }
  int vsm() const { return vsm_; }  // AT+VSM of recordings (dovuz.ini's vsmcode)
  StoreHost& host() { return *host_; }

  // The mailboxes, by name.
  std::vector<std::string> mailbox_names() const;
  // Looks `name` up among the mailboxes; throws BoxError (kNotFound) when there is none.
  Mailbox mailbox(const std::string& name);
  // The store lock's host path.
  std::string lock_path() const;

 private:
  std::string root_, voicedir_, voicedir_path_;
  int vsm_ = 3;
  std::unique_ptr<StoreHost> host_;
};

}  // namespace box
