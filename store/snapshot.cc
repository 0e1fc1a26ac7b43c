/*
 * Walks the mailboxes of a voice directory to record the inode, modification time and size of
 * every message file, and compares two such records. Both public functions share one walk, so they
 * agree on what a message is. filed_between reads the directories afresh and uses the snapshots as
 * filters: a message must still be on disk and be in `after` to be reported.
 */
#include "store/snapshot.h"

#include <algorithm>

#include "codec/voice_header.h"
#include "host/service_files.h"
#include "store/mailbox.h"
#include "store/message_length.h"
#include "store/message_name.h"

namespace store {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Calls f(mailbox, its host path, entry) for every message file of the store.
template <class F>
void each_message(const std::string& voicedir, F&& f) {
  int err = 0;
  for (const std::string& box : mailbox_names(voicedir)) {
    const std::string boxdir = join(voicedir, box);
    for (const host::DirEntry& e : host::list_dir(boxdir, &err)) {
      if (e.regular && message_number(e.name)) f(box, join(boxdir, e.name), e);
    }
  }
}

}  // namespace

StoreSnapshot snapshot_store(const std::string& voicedir) {
  StoreSnapshot snap;
  each_message(voicedir, [&](const std::string&, const std::string& path, const host::DirEntry& e) {
    snap.files[path] = {e.inode, e.mtime_ns, e.size};
  });
  return snap;
}

std::vector<FiledMessage> filed_between(const std::string& voicedir, const StoreSnapshot& before,
                                        const StoreSnapshot& after) {
  std::vector<FiledMessage> out;
  each_message(
      voicedir, [&](const std::string& box, const std::string& path, const host::DirEntry& e) {
        auto now = after.files.find(path);
        if (now == after.files.end()) return;
        auto was = before.files.find(path);
        // All three must match: a file deleted and rewritten under its old name may get the same
        // inode back, and then only its time or size tells them apart.
        if (was != before.files.end() && was->second.inode == now->second.inode &&
            was->second.mtime_ns == now->second.mtime_ns && was->second.size == now->second.size) {
          return;
        }
        FiledMessage m;
        m.mailbox = box;
        m.file = path;
        m.name = e.name;
        m.mtime_ns = e.mtime_ns;
        m.key = file_key(e);
        uint8_t head[codec::kVoiceHeaderSize];
        // A file that does not yield a whole header is still reported, with its seconds left at 0.
        if (host::read_head(path, head, sizeof head) == sizeof head) {
          m.seconds = message_seconds(e.size, head[codec::kCompressionByteOffset]);
        }
        out.push_back(m);
      });
  // Paths are unique, so equal times still give one fixed order.
  std::sort(out.begin(), out.end(), [](const FiledMessage& a, const FiledMessage& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.file < b.file;
  });
  return out;
}

}  // namespace store
