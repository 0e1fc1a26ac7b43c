#include "store/mailbox.h"

#include <algorithm>

#include "host/dos_files.h"
#include "host/service_files.h"
#include "host/store_lock.h"
#include "host/text_file.h"
#include "store/filing.h"
#include "store/message_length.h"
#include "store/message_name.h"
#include "store/next_idx.h"
#include "store/recording_name.h"
#include "store/renumber.h"

namespace store {

namespace {

bool ends_with_letters(std::string_view s, std::string_view tail) {
  // The strict comparison demands something before the tail: ".PWD" alone does not match ".PWD",
  // while "1.PWD" does.
  return s.size() > tail.size() && host::same_dos_name(s.substr(s.size() - tail.size()), tail);
}

bool starts_with_letters(std::string_view s, std::string_view head) {
  return s.size() > head.size() && host::same_dos_name(s.substr(0, head.size()), head);
}

}  // namespace

bool valid_mailbox_name(std::string_view name) {
  if (name.empty() || name.size() > 3) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '#' || (c >= '0' && c <= '9'); });
}

std::vector<std::string> mailbox_names(const std::string& voicedir_path) {
  std::vector<std::string> out;
  int err = 0;
  for (const host::DirEntry& e : host::list_dir(voicedir_path, &err)) {
    // The name test also keeps "." and ".." out, since a dot is no mailbox key.
    if (e.directory && valid_mailbox_name(e.name)) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t Mailbox::count_new() const {
  return static_cast<size_t>(
      std::count_if(messages.begin(), messages.end(), [](const Message& m) { return !m.heard; }));
}

const Message* Mailbox::find(uint16_t number) const {
  for (const Message& m : messages) {
    if (m.number == number) return &m;
  }
  return nullptr;
}

std::string Store::lock_path() const {
  return host::StoreLock::path_in(voicedir_path_);
}

Mailbox Store::mailbox(const std::string& name, bool headers) {
  Mailbox box;
  for (const std::string& n : mailbox_names()) {
    if (n == name) box.name = n;  // the spelling found on disk, never the one asked for
  }
  if (box.name.empty())
    throw StoreError("there is no mailbox " + name, StoreError::Kind::kNotFound);
  box.dos = voicedir_ + box.name;
  box.path = voicedir_path_ + "/" + box.name;
  int err = 0;
  std::vector<host::DirEntry> entries = host::list_dir(box.path, &err);
  std::sort(entries.begin(), entries.end(),
            [](const host::DirEntry& a, const host::DirEntry& b) { return a.name < b.name; });
  const std::string private_news = recording_prefix(kNewsName);
  for (const host::DirEntry& e : entries) {
    const std::string& n = e.name;
    if (host::same_dos_name(n, "HELLO.VOI")) box.greeting = e.regular;
    if (host::same_dos_name(n, kNewsName)) box.news = true;
    if (starts_with_letters(n, private_news) && ends_with_letters(n, recording_suffix(kNewsName)))
      box.recording = true;
    if (host::same_dos_name(n, kJournalName)) box.journal = true;
    if (ends_with_letters(n, ".PWD") && e.regular) ++box.passwords;
    std::optional<uint16_t> number = message_number(n);
    if (!number) continue;
    Message m;
    m.number = *number;
    m.file = n;
    m.path = box.path + "/" + n;
    m.key = file_key(e);
    m.size = e.size;
    m.mtime_ns = e.mtime_ns;
    if (e.symlink) {
      m.problem = "a symbolic link, not a voice file";
    } else if (!e.regular) {
      m.problem = "not a regular file";
    } else if (headers) {
      VoiceInfo info = voice_info(m.path, e.size);
      m.readable = info.readable;
      m.problem = info.problem;
      m.seconds = info.seconds;
    }
    box.messages.push_back(m);
  }
  // Two spellings of one number ("1.voi" and "1.VOI") are one file to mervo: keep the one its
  // lookup finds, the exact "n.voi", else the smallest of the others (the listing is in name
  // order).
  std::stable_sort(
      box.messages.begin(), box.messages.end(), [](const Message& a, const Message& b) {
        if (a.number != b.number) return a.number < b.number;
        return a.file == message_file_name(a.number) && b.file != message_file_name(b.number);
      });
  for (size_t i = 1; i < box.messages.size(); ++i) {
    const uint16_t n = box.messages[i].number;
    if (n == box.messages[i - 1].number && (box.doubled.empty() || box.doubled.back() != n))
      box.doubled.push_back(n);
  }
  box.messages.erase(
      std::unique(box.messages.begin(), box.messages.end(),
                  [](const Message& a, const Message& b) { return a.number == b.number; }),
      box.messages.end());
  const uint16_t count = box.count = count_messages(host_, voicedir_, box.name);
  std::string idx = mailbox_file(voicedir_, box.name, kNextIdxName);
  if (host::fileexists(host_, idx)) {
    try {
      box.next_idx = guarded(host_, "reading next.idx", [&] { return read_next_idx(host_, idx); });
    } catch (const StoreError& e) {
      box.next_idx_problem = e.what();
    }
  }
  for (Message& m : box.messages) {
    m.in_list = m.number < count;
    // Messages beyond a gap were never offered by mervo: they count as unheard.
    m.heard =
        m.in_list && box.next_idx_problem.empty() && (!box.next_idx || m.number < *box.next_idx);
  }
  return box;
}

std::string file_key(const host::DirEntry& e) {
  // The inode alone would not do, as a file system may give a deleted file's inode to a new one;
  // time and size tell the two apart.
  return std::to_string(e.inode) + "-" + std::to_string(e.mtime_ns) + "-" + std::to_string(e.size);
}

}  // namespace store
