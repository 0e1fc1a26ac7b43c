#include "box/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "box/renumber.h"
#include "box/voice_file.h"
#include "callflow/message_store.h"
#include "host/dos_files.h"
#include "host/store_lock.h"
#include "host/text_file.h"
#include "modem/settings.h"

namespace box {

namespace {

// The entries of a host directory (without "." and ".."), sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool ends_with_letters(std::string_view s, std::string_view tail) {
  return s.size() > tail.size() && host::same_dos_name(s.substr(s.size() - tail.size()), tail);
}

}  // namespace

bool valid_mailbox_name(const std::string& name) {
  if (name.empty() || name.size() > 3) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c == '#' || (c >= '0' && c <= '9'); });
}

std::string file_key(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(st.st_ino) + "-" + std::to_string(mtime) + "-" + std::to_string(st.st_size);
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

Installation::Installation(const std::string& dir) : root_(dir.empty() ? "." : dir) {
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw BoxError(root_ + " is not an installation of mervo: no such directory");
  }
  host_ = std::make_unique<StoreHost>(root_);
  bool ini = host::fileexists(*host_, "dovuz.ini");
  modem::Settings s = guarded(*host_, "reading " + root_ + "/dovuz.ini",
                              [&] { return modem::read_settings(*host_); });
  host_->take_output();
  voicedir_ = s.voicedir;
  if (voicedir_.empty() || (voicedir_.back() != '\\' && voicedir_.back() != '/')) voicedir_ += '\\';
  voicedir_path_ = host_->files().host_path(voicedir_.substr(0, voicedir_.size() - 1));
  if (voicedir_path_.empty()) voicedir_path_ = root_;
  if (::stat(voicedir_path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw BoxError(root_ + " is not an installation of mervo: " +
                   (ini ? "the voice directory " + s.voicedir + " named in dovuz.ini is missing"
                        : std::string("no dovuz.ini and no voice directory")) +
                   " (mervo-init lays one out; --dir names another directory)");
  }
  vsm_ = std::atoi(s.vsmcode.c_str());
}

std::vector<std::string> Installation::mailbox_names() const {
  std::vector<std::string> out;
  for (const std::string& n : entries(voicedir_path_)) {
    if (!valid_mailbox_name(n)) continue;
    struct stat st;
    std::string p = voicedir_path_ + "/" + n;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(n);
  }
  return out;
}

std::string Installation::lock_path() const {
  return host::StoreLock::path_in(voicedir_path_);
}

Mailbox Installation::mailbox(const std::string& name) {
  Mailbox box;
  for (const std::string& n : mailbox_names()) {
    if (n == name) box.name = n;  // the spelling found on disk, never the one asked for
  }
  if (box.name.empty()) throw BoxError("there is no mailbox " + name, BoxError::Kind::kNotFound);
  box.dos = voicedir_ + box.name;
  box.path = voicedir_path_ + "/" + box.name;
  for (const std::string& n : entries(box.path)) {
    std::string p = box.path + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (host::same_dos_name(n, "HELLO.VOI")) box.greeting = S_ISREG(st.st_mode);
    // A recording not yet filed: NEWS.VOI, or the private file of one ("NEWS~1a2b3c4d.VOI").
    if (host::same_dos_name(n, "NEWS.VOI") ||
        (n.size() > 9 && host::same_dos_name(n.substr(0, 5), "NEWS~") &&
         ends_with_letters(n, ".VOI")))
      box.news = true;
    if (host::same_dos_name(n, kJournalName)) box.journal = true;
    if (ends_with_letters(n, ".PWD") && S_ISREG(st.st_mode)) ++box.passwords;
    std::optional<uint16_t> number = callflow::message_number(n);
    if (!number) continue;
    Message m;
    m.number = *number;
    m.file = n;
    m.path = p;
    m.key = file_key(p);
    m.size = st.st_size;
    m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    VoiceInfo info = voice_info(p);
    m.readable = info.readable;
    m.problem = info.problem;
    m.seconds = info.seconds;
    box.messages.push_back(m);
  }
  std::sort(box.messages.begin(), box.messages.end(),
            [](const Message& a, const Message& b) { return a.number < b.number; });
  // Two spellings of one number ("1.voi" and "1.VOI") are one file to mervo: keep the first.
  box.messages.erase(
      std::unique(box.messages.begin(), box.messages.end(),
                  [](const Message& a, const Message& b) { return a.number == b.number; }),
      box.messages.end());
  uint16_t count = callflow::count_messages(*host_, voicedir_, box.name);
  std::string idx = box.dos + "\\next.idx";
  if (host::fileexists(*host_, idx)) {
    try {
      box.next_idx =
          guarded(*host_, "reading next.idx", [&] { return callflow::read_next_idx(*host_, idx); });
    } catch (const BoxError& e) {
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

}  // namespace box
