#include "box/mailbox_view.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "host/directory.h"
#include "host/dos_files.h"
#include "store/message_length.h"
#include "store/message_name.h"
#include "store/next_idx.h"
#include "store/renumber.h"

namespace box {

namespace {

// The spellings of ".voi" in the order a lookup tries them: mervo's own first, then the
// others in byte order, as the DOS lookup picks among names that differ only in case.
constexpr std::array<const char*, 8> kSpellings = {".voi", ".VOI", ".VOi", ".VoI",
                                                   ".Voi", ".vOI", ".vOi", ".voI"};

// Of two spellings of one name, the one a lookup of `wanted` finds: the exact one, else the
// smaller.
bool better_spelling(std::string_view candidate, const std::string& best, std::string_view wanted) {
  if (best.empty()) return true;
  if (best == wanted) return false;
  return candidate == wanted || candidate < best;
}

}  // namespace

MailboxView read_mailbox_view(Installation& inst, const std::string& name) {
  MailboxView box;
  for (const std::string& n : inst.mailbox_names()) {
    if (n == name) box.name = n;  // the spelling found on disk, never the one asked for
  }
  if (box.name.empty()) throw BoxError("there is no mailbox " + name, BoxError::Kind::kNotFound);
  box.path = inst.voicedir_path() + "/" + box.name;
  // Which numbers mervo's file test finds: a directory is never one.
  std::bitset<65536> countable;
  std::string greeting, next_idx;
  host::EntryKind greeting_kind = host::EntryKind::kUnknown;
  int err = 0;
  host::each_entry_name(
      box.path,
      [&](std::string_view n, host::EntryKind kind) {
        if (std::optional<uint16_t> number = store::message_number(n)) {
          box.numbers.push_back(*number);
          if (kind != host::EntryKind::kDirectory) countable.set(*number);
        } else if (host::same_dos_name(n, "HELLO.VOI")) {
          if (better_spelling(n, greeting, "HELLO.VOI")) {
            greeting = n;
            greeting_kind = kind;
          }
        } else if (host::same_dos_name(n, store::kNextIdxName)) {
          if (better_spelling(n, next_idx, store::kNextIdxName)) next_idx = n;
        } else if (host::same_dos_name(n, store::kJournalName)) {
          box.journal = true;
        }
      },
      &err);
  std::sort(box.numbers.begin(), box.numbers.end());
  // Two spellings of one number are one message.
  box.numbers.erase(std::unique(box.numbers.begin(), box.numbers.end()), box.numbers.end());
  while (box.count < countable.size() && countable.test(box.count)) ++box.count;
  if (!greeting.empty()) {
    if (greeting_kind == host::EntryKind::kUnknown) {
      auto e = host::entry_at(box.path + "/" + greeting);
      box.greeting = e && e->regular;
    } else {
      box.greeting = greeting_kind == host::EntryKind::kFile;
    }
  }
  if (!next_idx.empty()) {
    // By the spelling found, so the store's lookup finds it without reading the directory.
    std::string dos = inst.voicedir() + box.name + "\\" + next_idx;
    try {
      box.next_idx = store::guarded(inst.host(), "reading next.idx",
                                    [&] { return store::read_next_idx(inst.host(), dos); });
    } catch (const BoxError& e) {
      box.next_idx_problem = e.what();
    }
  }
  if (box.next_idx_problem.empty())
    box.heard = box.next_idx ? std::min<uint32_t>(box.count, *box.next_idx) : box.count;
  return box;
}

std::optional<Message> find_message(const std::string& box_path, uint16_t n) {
  std::string number = std::to_string(n);
  for (const char* spelling : kSpellings) {
    std::string file = number + spelling;
    std::string path = box_path + "/" + file;
    std::optional<host::DirEntry> e = host::entry_at(path);
    if (!e) continue;
    Message m;
    m.number = n;
    m.file = file;
    m.path = path;
    m.key = store::file_key(*e);
    m.size = e->size;
    m.mtime_ns = e->mtime_ns;
    if (e->symlink) {
      m.problem = "a symbolic link, not a voice file";
    } else if (!e->regular) {
      m.problem = "not a regular file";
    } else {
      store::VoiceInfo info = store::voice_info(path, e->size);
      m.readable = info.readable;
      m.problem = info.problem;
      m.seconds = info.seconds;
    }
    return m;
  }
  return std::nullopt;
}

void place_in(const MailboxView& box, Message& m) {
  m.in_list = m.number < box.count;
  m.heard = m.number < box.heard;
}

}  // namespace box
