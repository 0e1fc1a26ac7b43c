/*
 * Takes messages out of a mailbox, closes the gaps in the numbers and keeps next.idx in step.
 * delete_messages and tidy pick the files to drop, renumber writes the plan to a journal, and
 * apply carries it out on what the directory holds at that moment. The journal is in place before
 * the first file changes and goes last, so recover can finish a run that was cut short; every
 * other change to a mailbox begins with it. Plans name files by key, since names change under way.
 * None of these functions calls lock_store; that is the caller's part.
 */
#include "box/renumber.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "callflow/message_store.h"
#include "host/text_file.h"

namespace box {

namespace {

// Compared with the whole first line of a journal, so changing this text makes read_journal refuse
// a journal already on disk.
constexpr std::string_view kJournalHead = "mervo-box renumbering 1";
constexpr std::string_view kTempPrefix = "box-";
constexpr std::string_view kTempSuffix = ".tmp";

// All entries are file keys. Only the sequence of `order` matters: a key's position there becomes
// its rank in apply.
struct Journal {
  std::set<std::string> remove, heard;
  std::vector<std::string> order;
};

// Counts the steps and hands each to the hook.
class Steps {
 public:
  explicit Steps(const StepHook& hook) : hook_(hook) {}
  // Called once a step has taken effect, so a hook told n runs with n steps done. An empty hook is
  // allowed.
  void done() {
    ++n_;
    if (hook_) hook_(n_);
  }

 private:
  // A reference, so the hook must outlive this object.
  const StepHook& hook_;
  int n_ = 0;
};

std::string journal_path(const Mailbox& box) {
  return box.path + "/" + std::string(kJournalName);
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the journal through a temporary file and a rename, so that it is either whole or absent.
void write_journal(const Mailbox& box, const Journal& j) {
  std::ostringstream o;
  o << kJournalHead << "\n";
  for (const std::string& k : j.remove) o << "remove " << k << "\n";
  for (const std::string& k : j.order) o << "order " << k << "\n";
  for (const std::string& k : j.heard) o << "heard " << k << "\n";
  o << "end\n";
  std::string text = o.str();
  // In the mailbox's own directory, since a rename replaces a file in one step only within one
  // file system.
  std::string tmp = box.path + "/RENUMBER.NEW";
  ::unlink(tmp.c_str());  // left by a run cut short before its journal was in place
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw BoxError("cannot write " + tmp + ": " + std::strerror(errno));
  // A short write counts as a failure, and the fsync comes before the rename so that the journal's
  // name never stands for text that is not yet on disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), journal_path(box).c_str()) != 0) {
    // Kept now because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw BoxError("cannot write " + journal_path(box) + ": " + std::strerror(err));
  }
  sync_dir(box.path);
}

// Returns nothing when the journal does not open, and throws when its first line or its "end" is
// not as write_journal leaves it, before any file is touched.
std::optional<Journal> read_journal(const Mailbox& box) {
  std::ifstream in(journal_path(box));
  if (!in) return std::nullopt;
  Journal j;
  std::string line;
  bool head = false, end = false;
  while (std::getline(in, line)) {
    if (!head) {
      head = line == kJournalHead;
      if (!head) break;
      continue;
    }
    if (line == "end") {
      end = true;
      break;
    }
    // Split at the first space only, so a key may hold spaces itself.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string what = line.substr(0, sp), key = line.substr(sp + 1);
    if (what == "remove") j.remove.insert(key);
    if (what == "order") j.order.push_back(key);
    if (what == "heard") j.heard.insert(key);
  }
  if (!head || !end) {
    throw BoxError(journal_path(box) +
                   " is not a journal that mervo-box wrote; move it away and run again");
  }
  return j;
}

// A file that takes part in a renumbering: a message or one parked under a temporary name.
struct Item {
  std::string name;                // entry name on disk
  std::optional<uint16_t> number;  // as a message; absent for a temporary name
  std::string key;
  int64_t mtime_ns = 0;
  // The number it shall end up with, set by apply once the files are sorted.
  uint16_t target = 0;
};

// True for "box-12.tmp". "box-.tmp" is refused by the length test, which demands at least one
// character between prefix and suffix.
bool is_temp_name(const std::string& n) {
  if (n.size() <= kTempPrefix.size() + kTempSuffix.size()) return false;
  if (n.compare(0, kTempPrefix.size(), kTempPrefix) != 0) return false;
  if (n.compare(n.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) != 0) return false;
  std::string mid =
      n.substr(kTempPrefix.size(), n.size() - kTempPrefix.size() - kTempSuffix.size());
  return std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<Item> scan(const Mailbox& box) {
  std::vector<Item> items;
  DIR* d = ::opendir(box.path.c_str());
  if (d == nullptr) throw BoxError("cannot read " + box.path + ": " + std::strerror(errno));
  while (struct dirent* e = ::readdir(d)) {
    Item it;
    it.name = e->d_name;
    it.number = callflow::message_number(it.name);
    // Parked files are taken in too: a run cut short in the middle of a cycle leaves a message
    // under such a name, and it must get a number again.
    if (!it.number && !is_temp_name(it.name)) continue;
    std::string p = box.path + "/" + it.name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    it.key = file_key(p);
    it.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    items.push_back(it);
  }
  ::closedir(d);
  // Two spellings of one number are one file to mervo: keep the one it finds (the smaller).
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  std::set<uint16_t> seen;
  std::vector<Item> out;
  for (Item& it : items) {
    if (it.number && !seen.insert(*it.number).second) continue;
    out.push_back(it);
  }
  return out;
}

std::string dos_name(const Mailbox& box, const std::string& entry) {
  return box.dos + "\\" + entry;
}

// Carries out the plan from what is on disk now. Safe to run again at any point.
void apply(Installation& inst, const Mailbox& box, const Journal& j, Steps& steps) {
  // On a second run the files already deleted are missing from the scan and those already moved
  // turn up under their new names, so only the rest of the work is left.
  host::FileSystem& fs = inst.host().files();
  std::vector<Item> items = scan(box);

  // 1. The files to delete.
  std::vector<Item> keep;
  for (const Item& it : items) {
    if (!j.remove.count(it.key)) {
      keep.push_back(it);
      continue;
    }
    int err = fs.remove(dos_name(box, it.name));
    if (err != host::kOk) {
      // The throw leaves the journal where it is, and the next command takes up the plan from
      // there.
      throw BoxError("cannot delete " + box.path + "/" + it.name + " (DOS error " +
                     std::to_string(err) + "); run the command again to finish");
    }
    steps.done();
  }

  // 2. The new numbers: the planned order first, then whatever arrived since, by arrival.
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < j.order.size(); ++i) rank.emplace(j.order[i], i);
  std::stable_sort(keep.begin(), keep.end(), [&](const Item& a, const Item& b) {
    auto ra = rank.find(a.key), rb = rank.find(b.key);
    bool pa = ra != rank.end(), pb = rb != rank.end();
    // Planned files come before unplanned ones. Among the unplanned the older goes first, and at
    // equal times the lower number, a parked file counting as 65535.
    if (pa != pb) return pa;
    if (pa) return ra->second < rb->second;
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.number.value_or(0xFFFF) < b.number.value_or(0xFFFF);
  });
  // Checked before the cast to 16 bits below: 65535 files get the targets 0 to 65534.
  if (keep.size() > 0xFFFF) throw BoxError("too many messages in " + box.path);
  // The numbers that the kept files hold on disk at this moment; the rename helper keeps it up to
  // date.
  std::set<uint16_t> taken;
  for (size_t i = 0; i < keep.size(); ++i) {
    keep[i].target = static_cast<uint16_t>(i);
    if (keep[i].number) taken.insert(*keep[i].number);
  }

  // 3. The renames. A file moves once its new number is free; when every waiting file's number
  // is taken by another waiting one (a cycle), one of them steps aside to a temporary name.
  auto rename = [&](Item& it, const std::string& to) {
    int err = fs.rename(dos_name(box, it.name), dos_name(box, to));
    if (err != host::kOk) {
      throw BoxError("cannot rename " + box.path + "/" + it.name + " to " + to + " (DOS error " +
                     std::to_string(err) + "); run the command again to finish");
    }
    steps.done();
    // Changed only after the rename has succeeded. Freeing the old number is what lets another
    // waiting file move.
    if (it.number) taken.erase(*it.number);
    it.name = to;
    it.number = callflow::message_number(to);
    if (it.number) taken.insert(*it.number);
  };
  // With 0, 2 and 3 left after 1 was deleted, 2 moves to 1, which frees 2 for 3 in the same pass;
  // the next pass finds nothing waiting.
  for (;;) {
    bool waiting = false, moved = false;
    for (Item& it : keep) {
      // A parked file has no number, which equals no target, so it waits until it is renamed back.
      if (it.number == it.target) continue;
      waiting = true;
      if (taken.count(it.target)) continue;
      std::string to = callflow::message_name("", "", it.target).substr(1);  // "\n.voi" -> "n.voi"
      rename(it, to);
      moved = true;
    }
    if (!waiting) break;
    if (moved) continue;
    // Settled files sit on their own targets, so a blocked target is held by another waiting file
    // that still has a number. To swap 0 and 1, 1.voi becomes box-1.tmp, 0 moves to 1, and the
    // parked file then takes 0. One step aside is enough to get the next pass moving.
    for (Item& it : keep) {
      if (it.number && *it.number != it.target) {
        rename(it,
               std::string(kTempPrefix) + std::to_string(*it.number) + std::string(kTempSuffix));
        break;
      }
    }
  }
  inst.host().files().sync_dir(dos_name(box, "x"));

  // 4. next.idx: the first unheard message, or none when every one is heard.
  std::optional<uint16_t> first_unheard;
  // `keep` is in target order, so the first miss is the lowest unheard number. A message that
  // arrived after the plan is not in `heard` and so counts as new.
  for (const Item& it : keep) {
    if (!j.heard.count(it.key)) {
      first_unheard = it.target;
      break;
    }
  }
  StoreHost& h = inst.host();
  std::string idx = box.dos + "\\next.idx";
  bool exists = host::fileexists(h, idx);
  if (first_unheard) {
    // Stays empty when next.idx is absent or cannot be read, which differs from any number and so
    // leads to a fresh file.
    std::optional<uint16_t> now;
    if (exists) {
      try {
        now = guarded(h, "reading next.idx", [&] { return callflow::read_next_idx(h, idx); });
      } catch (const BoxError&) {
      }
    }
    if (now != first_unheard) {
      guarded(h, "writing next.idx", [&] { callflow::write_next_idx(h, idx, *first_unheard); });
      steps.done();
    }
  } else if (exists) {
    guarded(h, "deleting next.idx", [&] { callflow::remove_next_idx(h, idx); });
    steps.done();
  }

  // 5. Done.
  if (::unlink(journal_path(box).c_str()) != 0 && errno != ENOENT) {
    throw BoxError("cannot remove " + journal_path(box) + ": " + std::strerror(errno));
  }
  sync_dir(box.path);
  steps.done();
}

// Plans and carries out the removal of `gone` (keys) from the mailbox as it is now.
void renumber(Installation& inst, const Mailbox& box, const std::set<std::string>& gone,
              Steps& steps) {
  Journal j;
  j.remove = gone;
  std::vector<const Message*> order;
  for (const Message& m : box.messages) {
    if (gone.count(m.key)) continue;
    order.push_back(&m);
    // Noted by key, as the numbers that next.idx refers to are about to change.
    if (m.heard) j.heard.insert(m.key);
  }
  // The order of arrival; in a store without gaps that is the order of the numbers.
  std::stable_sort(order.begin(), order.end(), [](const Message* a, const Message* b) {
    if (a->mtime_ns != b->mtime_ns) return a->mtime_ns < b->mtime_ns;
    return a->number < b->number;
  });
  for (const Message* m : order) j.order.push_back(m->key);
  // A stop before this leaves every message as it was; a stop after it is completed by recover.
  write_journal(box, j);
  steps.done();
  apply(inst, box, j, steps);
}

}  // namespace

// Never returns null: a lock not had within the time is thrown as kBusy. The caller owns the lock.
std::unique_ptr<host::StoreLock> lock_store(Installation& inst, int timeout_ms) {
  std::string why;
  auto lock =
      host::StoreLock::take(inst.lock_path(), host::StoreLock::Kind::kExclusive, timeout_ms, &why);
  if (!lock) {
    throw BoxError(why + "; waited " + std::to_string(timeout_ms / 1000) +
                       " s, nothing was changed (try again after the call)",
                   BoxError::Kind::kBusy);
  }
  return lock;
}

// Returns whether there was a journal to finish. The mailbox is read before apply changes it, so
// callers must read it again afterwards.
bool recover(Installation& inst, const std::string& name, const StepHook& hook) {
  Mailbox box = inst.mailbox(name);
  std::optional<Journal> j = read_journal(box);
  if (!j) return false;
  Steps steps(hook);
  apply(inst, box, *j, steps);
  return true;
}

// The numbers are looked up in the mailbox as it stands after recovery. An empty list still closes
// gaps.
void delete_messages(Installation& inst, const std::string& name,
                     const std::vector<uint16_t>& numbers, const StepHook& hook) {
  recover(inst, name);
  Mailbox box = inst.mailbox(name);
  std::set<std::string> gone;
  // Every number is checked before anything changes, so one unknown number stops the whole
  // deletion. A number given twice is one key in the set.
  for (uint16_t n : numbers) {
    const Message* m = box.find(n);
    if (!m) {
      throw BoxError(
          "mailbox " + box.name + " has no message " + std::to_string(n) + "; nothing was deleted",
          BoxError::Kind::kNotFound);
    }
    gone.insert(m->key);
  }
  Steps steps(hook);
  renumber(inst, box, gone, steps);
}

// Returns the numbers the dropped messages had before the renumbering. With min_seconds 2, a
// message of 1.9 s goes and one of 2.0 s stays.
std::vector<uint16_t> tidy(Installation& inst, const std::string& name, double min_seconds,
                           const StepHook& hook) {
  recover(inst, name);
  Mailbox box = inst.mailbox(name);
  std::set<std::string> gone;
  std::vector<uint16_t> dropped;
  for (const Message& m : box.messages) {
    // An unreadable file is never judged short: it may be a message the PC cannot decode.
    if (m.readable && m.seconds < min_seconds) {
      gone.insert(m.key);
      dropped.push_back(m.number);
    }
  }
  // With nothing to drop no journal is written, and gaps stay as they are.
  if (dropped.empty()) return dropped;
  Steps steps(hook);
  renumber(inst, box, gone, steps);
  return dropped;
}

// Marks messages 0 to `upto` as heard, or the whole run when it is absent.
void mark_heard(Installation& inst, const std::string& name, std::optional<uint16_t> upto,
                const StepHook& hook) {
  recover(inst, name);
  Mailbox box = inst.mailbox(name);
  if (upto && !box.find(*upto)) {
    throw BoxError("mailbox " + box.name + " has no message " + std::to_string(*upto),
                   BoxError::Kind::kNotFound);
  }
  StoreHost& h = inst.host();
  std::string idx = box.dos + "\\next.idx";
  bool exists = host::fileexists(h, idx);
  if (!exists && box.count_new() == 0) return;  // every message heard already
  uint16_t count = callflow::count_messages(h, inst.voicedir(), box.name);
  // In 32 bits, so that 65535 + 1 does not wrap round to 0.
  uint32_t next = upto ? static_cast<uint32_t>(*upto) + 1 : count;
  // The boundary never moves back: messages already heard stay heard.
  if (box.next_idx && box.next_idx_problem.empty() && *box.next_idx >= next) return;
  Steps steps(hook);
  // With a run of 5, upto 2 writes 3. upto 4 gives 5, the end of the run, so next.idx is deleted
  // instead, which means that all are heard.
  if (next < count) {
    guarded(h, "writing next.idx",
            [&] { callflow::write_next_idx(h, idx, static_cast<uint16_t>(next)); });
  } else if (exists) {
    guarded(h, "deleting next.idx", [&] { callflow::remove_next_idx(h, idx); });
  }
  steps.done();
}

}  // namespace box
