#include "store/renumber.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/directory.h"
#include "host/dos_files.h"
#include "host/service_files.h"
#include "host/text_file.h"
#include "store/filing.h"
#include "store/message_length.h"
#include "store/message_name.h"
#include "store/next_idx.h"
#include "store/voice_span.h"

namespace store {

namespace {

constexpr std::string_view kJournalHead = "mervo-box renumbering 1";
// A message parked while a cycle of renames is broken: "box-<k>.tmp", in capitals for a
// message named in capitals, so that it gets its case style back.
constexpr std::string_view kTempPrefix = "box-";
constexpr std::string_view kTempSuffix = ".tmp";

struct Journal {
  std::set<std::string> remove, heard;
  std::vector<std::string> order;
};

// Counts the steps and hands each to the hook.
class Steps {
 public:
  explicit Steps(const StepHook& hook) : hook_(hook) {}
  void done() {
    ++n_;
    if (hook_) hook_(n_);
  }

 private:
  const StepHook& hook_;
  int n_ = 0;
};

std::string dos_name(const Mailbox& box, std::string_view entry) {
  return box.dos + "\\" + std::string(entry);
}

std::string journal_path(const Mailbox& box) {
  return box.path + "/" + std::string(kJournalName);
}

std::string journal_dos(const Mailbox& box) {
  return dos_name(box, kJournalName);
}

// The private file beside `name` that a whole write goes through: "RENUMBER~….JNL".
std::string temp_prefix(std::string_view name) {
  return std::string(name.substr(0, name.find_last_of('.'))) + "~";
}
std::string temp_suffix(std::string_view name) {
  return std::string(name.substr(name.find_last_of('.')));
}

// Writes the journal through a private file and a rename, so that it is either whole or absent.
void write_journal(Store& st, const Mailbox& box, const Journal& j) {
  std::ostringstream o;
  o << kJournalHead << "\n";
  for (const std::string& k : j.remove) o << "remove " << k << "\n";
  for (const std::string& k : j.order) o << "order " << k << "\n";
  for (const std::string& k : j.heard) o << "heard " << k << "\n";
  o << "end\n";
  const std::string text = o.str();
  host::FileSystem& fs = st.host().files();
  std::unique_ptr<host::File> f;
  std::string temp;
  auto failed = [&](int err) {
    f.reset();
    if (!temp.empty()) fs.remove(temp);
    throw StoreError("cannot write " + journal_path(box) + " (DOS error " + std::to_string(err) +
                     ")");
  };
  int err = fs.create_private(dos_name(box, temp_prefix(kJournalName)), temp_suffix(kJournalName),
                              &f, &temp);
  if (err != host::kOk) failed(err);
  size_t put = 0;
  err = f->write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &put);
  if (err == host::kOk && put != text.size()) err = host::kDiskWrite;
  if (err == host::kOk) err = f->sync();
  if (err == host::kOk) err = f->close();
  if (err == host::kOk) err = fs.replace(temp, journal_dos(box));
  if (err != host::kOk) failed(err);
  fs.sync_dir(journal_dos(box));
}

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
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string what = line.substr(0, sp), key = line.substr(sp + 1);
    if (what == "remove") j.remove.insert(key);
    if (what == "order") j.order.push_back(key);
    if (what == "heard") j.heard.insert(key);
  }
  if (!head || !end) {
    throw StoreError(journal_path(box) +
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
  uint16_t target = 0;
  bool capital = false;  // named in capitals ("3.VOI"): so are its new names
};

std::optional<uint16_t> temp_number(std::string_view n) {
  if (n.size() <= kTempPrefix.size() + kTempSuffix.size()) return std::nullopt;
  if (!host::same_dos_name(n.substr(0, kTempPrefix.size()), kTempPrefix)) return std::nullopt;
  if (!host::same_dos_name(n.substr(n.size() - kTempSuffix.size()), kTempSuffix))
    return std::nullopt;
  std::string_view mid =
      n.substr(kTempPrefix.size(), n.size() - kTempPrefix.size() - kTempSuffix.size());
  if (mid.empty() || mid.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : mid) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v > 0xFFFF ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(v));
}

std::string temp_name(uint16_t n, bool capital) {
  std::string name = std::string(kTempPrefix) + std::to_string(n) + std::string(kTempSuffix);
  if (capital) {
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

// The messages and parked files of a mailbox; *doubled gets the numbers whose message has a
// second spelling on disk besides the one mervo finds.
std::vector<Item> scan(const Mailbox& box, std::set<uint16_t>* doubled) {
  std::vector<Item> items;
  int err = 0;
  std::vector<host::DirEntry> entries = host::list_dir(box.path, &err);
  if (err != 0)
    throw StoreError("cannot read " + box.path + " (error " + std::to_string(err) + ")");
  for (const host::DirEntry& e : entries) {
    Item it;
    it.name = e.name;
    it.number = message_number(it.name);
    if (!it.number && !temp_number(it.name)) continue;
    it.key = file_key(e);
    it.mtime_ns = e.mtime_ns;
    it.capital = capital_style(it.name);
    items.push_back(it);
  }
  // Two spellings of one number are one file to mervo: keep the one it finds, as the mailbox's
  // listing does (the exact "n.voi", else the smallest).
  auto exact = [](const Item& it) { return it.number && it.name == message_file_name(*it.number); };
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (exact(a) != exact(b)) return exact(a);
    return a.name < b.name;
  });
  std::set<uint16_t> seen;
  std::vector<Item> out;
  for (Item& it : items) {
    if (it.number && !seen.insert(*it.number).second) {
      doubled->insert(*it.number);
      continue;
    }
    out.push_back(it);
  }
  return out;
}

// Removes what killed runs left behind: the private files that next.idx and the journal are
// written through. Their writer (a mervo, a mervo-box) holds their lock while it lives; under
// the exclusive store lock none of a call's can be live, and a lock that can be taken says so.
void remove_stale_temporaries(Store& st, const Mailbox& box) {
  host::FileSystem& fs = st.host().files();
  for (std::string_view name : {kNextIdxName, kJournalName}) {
    std::vector<std::string> names;
    if (fs.find(box.dos, temp_prefix(name), temp_suffix(name), &names) != host::kOk) continue;
    for (const std::string& n : names) {
      std::unique_ptr<host::File> lock;
      if (fs.lock(dos_name(box, n), &lock) != host::kOk) continue;
      lock.reset();
      fs.remove(dos_name(box, n));
    }
  }
}

// Carries out the plan from what is on disk now. Safe to run again at any point.
//
// The deletes and renames go to the mailbox's entries by their names on disk, one system call
// each (the names come from the listing, so no name is looked up without regard to case; under
// the exclusive lock nothing else files meanwhile, and a rename never replaces). A number whose
// message has a second spelling on disk is never a target: that would make it two files.
void apply(Store& st, const Mailbox& box, const Journal& j, Steps& steps) {
  host::FileSystem& fs = st.host().files();
  std::set<uint16_t> doubled;
  std::vector<Item> items = scan(box, &doubled);
  auto entry = [&](const std::string& name) { return box.path + "/" + name; };

  // 1. The files to delete.
  std::vector<Item> keep;
  for (const Item& it : items) {
    if (!j.remove.count(it.key)) {
      keep.push_back(it);
      continue;
    }
    std::string why;
    if (!host::remove_file(entry(it.name), &why)) {
      throw StoreError(why + "; run the command again to finish");
    }
    steps.done();
  }

  // 2. The new numbers: the planned order first, then whatever arrived since, by arrival.
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < j.order.size(); ++i) rank.emplace(j.order[i], i);
  std::stable_sort(keep.begin(), keep.end(), [&](const Item& a, const Item& b) {
    auto ra = rank.find(a.key), rb = rank.find(b.key);
    bool pa = ra != rank.end(), pb = rb != rank.end();
    if (pa != pb) return pa;
    if (pa) return ra->second < rb->second;
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.number.value_or(0xFFFF) < b.number.value_or(0xFFFF);
  });
  if (keep.size() > 0xFFFF) throw StoreError("too many messages in " + box.path);
  std::set<uint16_t> taken;
  for (size_t i = 0; i < keep.size(); ++i) {
    keep[i].target = static_cast<uint16_t>(i);
    if (keep[i].number) taken.insert(*keep[i].number);
  }

  // 3. The renames. A file moves once its new number is free; when every waiting file's number
  // is taken by another waiting one (a cycle), one of them steps aside to a temporary name.
  auto rename = [&](Item& it, const std::string& to) {
    std::optional<uint16_t> n = message_number(to);
    if (n && doubled.count(*n)) {
      throw StoreError("message " + std::to_string(*n) + " of " + box.path +
                       " is there in two spellings; move one away and run the command again");
    }
    std::string why;
    if (!host::rename_no_replace(entry(it.name), entry(to), &why)) {
      throw StoreError(why + "; run the command again to finish");
    }
    steps.done();
    if (it.number) taken.erase(*it.number);
    it.name = to;
    it.number = message_number(to);
    if (it.number) taken.insert(*it.number);
  };
  for (;;) {
    bool waiting = false, moved = false;
    for (Item& it : keep) {
      if (it.number == it.target) continue;
      waiting = true;
      if (taken.count(it.target)) continue;
      rename(it, message_file_name(it.target, it.capital ? "X.VOI" : "x.voi"));
      moved = true;
    }
    if (!waiting) break;
    if (moved) continue;
    for (Item& it : keep) {
      if (it.number && *it.number != it.target) {
        rename(it, temp_name(*it.number, it.capital));
        break;
      }
    }
  }
  fs.sync_dir(dos_name(box, "x"));

  // 4. next.idx: the first unheard message, or none when every one is heard.
  std::optional<uint16_t> first_unheard;
  for (const Item& it : keep) {
    if (!j.heard.count(it.key)) {
      first_unheard = it.target;
      break;
    }
  }
  StoreHost& h = st.host();
  std::string idx = dos_name(box, kNextIdxName);
  bool exists = host::fileexists(h, idx);
  if (first_unheard) {
    std::optional<uint16_t> now;
    if (exists) {
      try {
        now = guarded(h, "reading next.idx", [&] { return read_next_idx(h, idx); });
      } catch (const StoreError&) {
      }
    }
    if (now != first_unheard) {
      guarded(h, "writing next.idx", [&] { write_next_idx(h, idx, *first_unheard); });
      steps.done();
    }
  } else if (exists) {
    guarded(h, "deleting next.idx", [&] { remove_next_idx(h, idx); });
    steps.done();
  }

  // 5. Done.
  int err = fs.remove(journal_dos(box));
  if (err != host::kOk && err != host::kFileNotFound) {
    throw StoreError("cannot remove " + journal_path(box) + " (DOS error " + std::to_string(err) +
                     ")");
  }
  fs.sync_dir(journal_dos(box));
  steps.done();
}

// Plans and carries out the removal of `gone` (keys) from the mailbox as it is now.
void renumber(Store& st, const Mailbox& box, const std::set<std::string>& gone, Steps& steps) {
  // A renumbering could make a doubled number two messages: refused before anything moves.
  if (!box.doubled.empty()) {
    throw StoreError("message " + std::to_string(box.doubled.front()) + " of " + box.path +
                         " is there in two spellings; move one away and run the command again;"
                         " nothing was changed",
                     StoreError::Kind::kConflict);
  }
  Journal j;
  j.remove = gone;
  std::vector<const Message*> order;
  for (const Message& m : box.messages) {
    if (gone.count(m.key)) continue;
    order.push_back(&m);
    if (m.heard) j.heard.insert(m.key);
  }
  // The order of arrival; in a store without gaps that is the order of the numbers.
  std::stable_sort(order.begin(), order.end(), [](const Message* a, const Message* b) {
    if (a->mtime_ns != b->mtime_ns) return a->mtime_ns < b->mtime_ns;
    return a->number < b->number;
  });
  for (const Message* m : order) j.order.push_back(m->key);
  write_journal(st, box, j);
  steps.done();
  apply(st, box, j, steps);
}

// The mailbox once a renumbering that was cut short is finished, read once when there was none
// (a listing of 60,000 messages is most of what a change costs). `recovered` tells whether there
// was one.
Mailbox settled(Store& st, const std::string& name, bool headers, const StepHook& hook = {},
                bool* recovered = nullptr) {
  Mailbox box = st.mailbox(name, headers);
  remove_stale_temporaries(st, box);
  std::optional<Journal> j = read_journal(box);
  if (recovered) *recovered = j.has_value();
  if (!j) return box;
  Steps steps(hook);
  apply(st, box, *j, steps);
  return st.mailbox(name, headers);
}

}  // namespace

std::unique_ptr<host::StoreLock> lock_store(Store& st, int timeout_ms) {
  std::string why;
  auto lock =
      host::StoreLock::take(st.lock_path(), host::StoreLock::Kind::kExclusive, timeout_ms, &why);
  if (!lock) {
    throw StoreError(why + "; waited " + std::to_string(timeout_ms / 1000) +
                         " s, nothing was changed (try again after the call)",
                     StoreError::Kind::kBusy);
  }
  return lock;
}

bool recover(Store& st, const std::string& name, const StepHook& hook) {
  bool recovered = false;
  settled(st, name, false, hook, &recovered);
  return recovered;
}

namespace {

void delete_checked(Store& st, const std::string& name, const std::vector<uint16_t>& numbers,
                    const std::string* key, const StepHook& hook) {
  Mailbox box = settled(st, name, false);
  std::set<std::string> gone;
  for (uint16_t n : numbers) {
    const Message* m = box.find(n);
    if (!m) {
      throw StoreError(
          "mailbox " + box.name + " has no message " + std::to_string(n) + "; nothing was deleted",
          StoreError::Kind::kNotFound);
    }
    if (key && m->key != *key) {
      throw StoreError("message " + std::to_string(n) + " of mailbox " + box.name +
                           " is another file now; nothing was deleted",
                       StoreError::Kind::kConflict);
    }
    gone.insert(m->key);
  }
  Steps steps(hook);
  renumber(st, box, gone, steps);
}

}  // namespace

void delete_messages(Store& st, const std::string& name, const std::vector<uint16_t>& numbers,
                     const StepHook& hook) {
  delete_checked(st, name, numbers, nullptr, hook);
}

void delete_message(Store& st, const std::string& name, uint16_t number, const std::string& key,
                    const StepHook& hook) {
  delete_checked(st, name, {number}, &key, hook);
}

bool too_little_voice(Store& st, const Mailbox& box, const Message& m, double min_seconds) {
  // An unreadable file is never judged: it may be a message the PC cannot decode.
  if (min_seconds <= 0 || !m.readable) return false;
  if (m.seconds < min_seconds) return true;  // not even the file is that long
  std::optional<double> voice = voice_seconds_of(st.host(), dos_name(box, m.file));
  return voice && *voice < min_seconds;
}

std::vector<uint16_t> tidy(Store& st, const std::string& name, double min_seconds,
                           const StepHook& hook, const std::set<std::string>* only) {
  // Judging a few messages of a large mailbox reads only their headers.
  Mailbox box = settled(st, name, only == nullptr);
  std::set<std::string> gone;
  std::vector<uint16_t> dropped;
  for (Message& m : box.messages) {
    if (only && !only->count(m.key)) continue;
    if (only && m.problem.empty()) {
      VoiceInfo info = voice_info(m.path, m.size);
      m.readable = info.readable;
      m.problem = info.problem;
      m.seconds = info.seconds;
    }
    if (too_little_voice(st, box, m, min_seconds)) {
      gone.insert(m.key);
      dropped.push_back(m.number);
    }
  }
  if (dropped.empty()) return dropped;
  Steps steps(hook);
  renumber(st, box, gone, steps);
  return dropped;
}

void mark_heard(Store& st, const std::string& name, std::optional<uint16_t> upto,
                const StepHook& hook) {
  Mailbox box = settled(st, name, false);
  if (upto && !box.find(*upto)) {
    throw StoreError("mailbox " + box.name + " has no message " + std::to_string(*upto),
                     StoreError::Kind::kNotFound);
  }
  StoreHost& h = st.host();
  std::string idx = dos_name(box, kNextIdxName);
  bool exists = host::fileexists(h, idx);
  if (!exists && box.count_new() == 0) return;  // every message heard already
  const uint16_t count = box.count;
  uint32_t next = upto ? static_cast<uint32_t>(*upto) + 1 : count;
  if (box.next_idx && box.next_idx_problem.empty() && *box.next_idx >= next) return;
  Steps steps(hook);
  if (next < count) {
    guarded(h, "writing next.idx", [&] { write_next_idx(h, idx, static_cast<uint16_t>(next)); });
  } else if (exists) {
    guarded(h, "deleting next.idx", [&] { remove_next_idx(h, idx); });
  }
  steps.done();
}

}  // namespace store
