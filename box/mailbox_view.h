// A mailbox as the web page shows it, read from its names alone.
//
// One pass over the directory's names gives every message number, the run 0, 1, ... that
// mervo counts and so which messages are heard; no message file is opened for it. Only the
// messages of the page that is shown are looked at, each found by its number. The page order
// is new first, the latest first within each: that is the numbers from the highest down, since
// messages are numbered in their order of arrival and every heard number lies below every new
// one (next.idx is one boundary).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "box/store.h"

namespace box {

struct MailboxView {
  std::string name;                  // the directory's name as spelled on disk
  std::string path;                  // its host path
  bool greeting = false;             // HELLO.VOI is a plain file: callers can reach it
  bool journal = false;              // an interrupted renumbering waits to be finished
  std::optional<uint16_t> next_idx;  // absent: every message of the run heard
  std::string next_idx_problem;      // a next.idx that cannot be read: nothing counts as heard
  std::vector<uint16_t> numbers;     // every number named by a message file, ascending
  uint32_t count = 0;                // the run 0 .. count-1 that mervo counts
  uint32_t heard = 0;                // messages 0 .. heard-1 are heard

  size_t messages() const { return numbers.size(); }
  size_t count_new() const { return numbers.size() - heard; }
  // The number at `position` (from 0) of the page order.
  uint16_t in_page_order(size_t position) const { return numbers[numbers.size() - 1 - position]; }
};

// Mailbox `name` of the installation; throws BoxError (kNotFound) when there is none.
MailboxView read_mailbox_view(Installation& inst, const std::string& name);

// Message n of the mailbox directory `box_path`, looked at alone: the file spelled "n.voi", as
// mervo names it, or else the first of its other spellings in byte order ("n.VOI" ...), as
// mervo's lookup without regard to case finds it. Its place in the list (in_list, heard) is the
// caller's to set. Nothing when there is no such file.
std::optional<Message> find_message(const std::string& box_path, uint16_t n);

// Sets m.in_list and m.heard from the mailbox's run and next.idx.
void place_in(const MailboxView& box, Message& m);

}  // namespace box
