#include "box/mailbox_view.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "box/renumber.h"
#include "box/voice_file.h"
#include "callflow/message_store.h"
#include "host/dos_files.h"
#include "host/entry_names.h"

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
        if (std::optional<uint16_t> number = callflow::message_number(n)) {
          box.numbers.push_back(*number);
          if (kind != host::EntryKind::kDirectory) countable.set(*number);
        } else if (host::same_dos_name(n, "HELLO.VOI")) {
          if (better_spelling(n, greeting, "HELLO.VOI")) {
            greeting = n;
            greeting_kind = kind;
          }
        } else if (host::same_dos_name(n, "next.idx")) {
          if (better_spelling(n, next_idx, "next.idx")) next_idx = n;
        } else if (host::same_dos_name(n, kJournalName)) {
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
      auto st = host::entry_status(box.path + "/" + greeting);
      greeting_kind = st ? st->kind : host::EntryKind::kUnknown;
    }
    box.greeting = greeting_kind == host::EntryKind::kFile;
  }
  if (!next_idx.empty()) {
    // By the spelling found, so the store's lookup finds it without reading the directory.
    std::string dos = inst.voicedir() + box.name + "\\" + next_idx;
    try {
      box.next_idx = guarded(inst.host(), "reading next.idx",
                             [&] { return callflow::read_next_idx(inst.host(), dos); });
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
    std::optional<host::EntryStatus> st = host::entry_status(path);
    if (!st) continue;
    Message m;
    m.number = n;
    m.file = file;
    m.path = path;
    m.key = std::to_string(st->inode) + "-" + std::to_string(st->mtime_ns) + "-" +
            std::to_string(st->size);
    m.size = st->size;
    m.mtime_ns = st->mtime_ns;
    if (st->kind == host::EntryKind::kLink) {
      m.problem = "a symbolic link, not a voice file";
    } else if (st->kind != host::EntryKind::kFile) {
      m.problem = "not a regular file";
    } else {
      VoiceInfo info = voice_info(path);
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
