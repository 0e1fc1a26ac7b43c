#include "store/filing.h"

#include <memory>
#include <string>
#include <vector>

#include "codec/voice_header.h"
#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"
#include "store/mailbox_dir.h"
#include "store/message_name.h"
#include "store/next_idx.h"
#include "store/recording_name.h"

namespace store {

namespace {

constexpr size_t kMaxFileName = 80;  // fileexists cuts longer names

}  // namespace

uint16_t count_messages(host::Host& h, std::string_view voicedir, std::string_view box) {
  // A full list of 65536 messages cannot be counted in 16 bits; the count stops short of it.
  constexpr uint16_t kMost = 0xFFFF;
  std::string dir = std::string(voicedir) + std::string(box);
  if (message_name(voicedir, box, kMost).size() > kMaxFileName) {
    // Names that fileexists would cut short: ask it name by name.
    uint16_t n = 0;
    while (n < kMost && host::fileexists(h, message_name(voicedir, box, n))) ++n;
    return n;
  }
  // One reading of the mailbox directory answers the whole run.
  return static_cast<uint16_t>(h.files().count_existing(
      dir, [](size_t n) { return message_file_name(static_cast<uint16_t>(n)); }, kMost));
}

uint16_t file_message(host::Host& h, std::string_view voicedir, std::string_view box,
                      std::string_view news, uint16_t n) {
  host::FileSystem& fs = h.files();
  for (;;) {
    std::string target = message_name(voicedir, box, n);
    std::string shown(voicedir);
    shown += box;
    shown += '\\';
    shown += std::to_string(n);
    h.console().write_line("MERVO: Sorting " + shown + ".VOI.");
    int err = fs.rename(news, target);
    if (err == host::kOk) {
      err = fs.sync_dir(target);
      if (err != host::kOk) host::run_error(h.console(), err, host::kSyncMailboxDir);
      return n;
    }
    // The rename never replaces: a number that is taken by now (another line sharing the
    // store filed a message under it, or a file stands there that the existence test does
    // not count) moves the recording on to the next free number.
    if (err != host::kAccessDenied || !fs.occupied(target)) {
      host::run_error(h.console(), err, host::kRenameNews);
    }
    if (n == 0xFFFF) host::run_error(h.console(), host::kAccessDenied, host::kRenameNews);
    ++n;
    while (n < 0xFFFF && host::fileexists(h, message_name(voicedir, box, n))) ++n;
  }
}

namespace {

// True unless the file is known to hold nothing behind the 16-byte header.
bool holds_voice(host::Host& h, std::string_view name) {
  std::unique_ptr<host::File> f;
  if (h.files().open(name, host::OpenMode::kRead, &f) != host::kOk) return true;
  uint8_t head[codec::kVoiceHeaderSize + 1];
  size_t got = 0, total = 0;
  while (total < sizeof head && f->read(head + total, sizeof head - total, &got) == host::kOk &&
         got > 0) {
    total += got;
  }
  f->close();
  return total > codec::kVoiceHeaderSize;
}

}  // namespace

std::optional<uint16_t> file_recording(host::Host& h, std::string_view voicedir,
                                       std::string_view box, std::string_view source) {
  host::FileSystem& fs = h.files();
  if (linked_mailbox(fs, std::string(voicedir) + std::string(box))) return std::nullopt;
  if (!host::fileexists(h, source)) return std::nullopt;
  if (!holds_voice(h, source)) {
    // Nothing reached the disk behind the header (a full disk, a caller gone at once): no
    // message, and nothing to keep.
    fs.remove(source);
    return std::nullopt;
  }
  uint16_t n = count_messages(h, voicedir, box);
  std::string idx = mailbox_file(voicedir, box, kNextIdxName);
  // The index comes first: a message that is filed is never left without one, whatever fails
  // after the rename (a full disk, a kill), so the next message's index cannot mark it heard.
  // An existing index already points at an earlier unheard message; a link planted in its
  // place is replaced. One that fileexists does not count and that cannot be replaced (read-
  // only, a directory) fails after the filing, as creating it always did.
  const bool present = has_next_idx(h, idx);
  const bool stuck = !present && !fs.is_link(idx) && fs.occupied(idx);
  if (!present && !stuck) {
    if (fs.is_link(idx)) {
      write_next_idx(h, idx, n);
    } else {
      create_next_idx(h, idx, n);
    }
  }
  n = file_message(h, voicedir, box, source, n);
  if (stuck) create_next_idx(h, idx, n);
  return n;
}

void keep_as_news(host::Host& h, std::string_view voicedir, std::string_view box,
                  std::string_view written) {
  std::string news = mailbox_file(voicedir, box, kNewsName);
  if (written == news) return;
  if (int err = h.files().replace(written, news)) {
    host::run_error(h.console(), err, host::kKeepSilentNews);
  }
}

void file_leftovers(host::Host& h, std::string_view voicedir, std::string_view box,
                    const LeftoverFiled& filed) {
  host::FileSystem& fs = h.files();
  std::string dir = std::string(voicedir) + std::string(box);
  if (linked_mailbox(fs, dir)) return;
  std::vector<std::string> names;
  if (fs.find(dir, recording_prefix(kNewsName), recording_suffix(kNewsName), &names) != host::kOk) {
    return;  // no mailbox directory: the recording itself reports it
  }
  for (const std::string& name : names) {
    std::string leftover = dir + "\\" + name;
    // A private recording whose lock can be taken has no running mervo behind it any more.
    std::unique_ptr<host::File> lock;
    if (fs.lock(leftover, &lock) != host::kOk) continue;
    if (auto n = file_recording(h, voicedir, box, leftover)) filed(*n, name);
  }
}

}  // namespace store
