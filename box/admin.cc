#include "box/admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "box/voice_file.h"
#include "callflow/call_state.h"
#include "host/dos_files.h"
#include "tools/mervo_init.h"

namespace box {

namespace {

const std::string kDefaultMailbox(callflow::defaultmailbox);

std::string read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw BoxError("cannot read " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// Writes `bytes` as a new file `path` that must not exist yet (never replaces), readable by
// the owner only, as everything in an installation.
void write_new(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw BoxError("cannot write " + tmp + ": " + std::strerror(errno));
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // link() fails on an existing target, so nothing is replaced.
  if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw BoxError("cannot write " + path + ": " + std::strerror(err));
  }
  ::unlink(tmp.c_str());
}

// The entries of a mailbox directory that are password files.
std::vector<std::string> password_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && host::same_dos_name(n.substr(n.size() - 4), ".PWD")) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

std::string entry(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.c_str());
  std::string found;
  if (!d) return found;
  while (struct dirent* e = ::readdir(d)) {
    if (host::same_dos_name(e->d_name, name)) found = e->d_name;
  }
  ::closedir(d);
  return found;
}

void refuse_password(const std::string& password) {
  std::string why = tools::check_password(password);
  if (!why.empty()) throw BoxError("cannot use the password \"" + password + "\": " + why);
}

}  // namespace

std::string add_mailbox(Installation& inst, const std::string& number,
                        const std::string& password) {
  if (!valid_mailbox_name(number))
    throw BoxError("a mailbox number is 1 to 3 keys from 0-9 and #, not \"" + number + "\"");
  refuse_password(password);
  for (const std::string& other : inst.mailbox_names()) {
    if (other == number) throw BoxError("mailbox " + number + " exists already");
    if (number.compare(0, other.size(), other) == 0)
      throw BoxError("callers keying " + number + " would reach mailbox " + other +
                     " first; choose a number that does not begin with " + other);
    if (other.compare(0, number.size(), number) == 0)
      throw BoxError("mailbox " + number + " would make mailbox " + other +
                     " unreachable (callers keying " + other + " would stop at " + number + ")");
  }
  std::string greeting_from = inst.voicedir_path() + "/" + kDefaultMailbox;
  std::string hello = entry(greeting_from, "HELLO.VOI");
  if (hello.empty())
    throw BoxError("the default mailbox " + std::string(kDefaultMailbox) +
                   " has no HELLO.VOI to start the new greeting from");
  std::string greeting = read_all(greeting_from + "/" + hello);
  std::vector<std::string> pwds = password_files(greeting_from);
  std::string owner = pwds.empty() ? greeting : read_all(greeting_from + "/" + pwds.front());

  // Laid out in a scratch directory and renamed into place whole.
  std::string dir = inst.voicedir_path() + "/" + number;
  std::string tmp = inst.voicedir_path() + "/.new-mailbox";
  if (DIR* d = ::opendir(tmp.c_str())) {  // left by a run cut short
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ::unlink((tmp + "/" + e->d_name).c_str());
    }
    ::closedir(d);
    ::rmdir(tmp.c_str());
  }
  if (::mkdir(tmp.c_str(), 0700) != 0)
    throw BoxError("cannot make " + tmp + ": " + std::strerror(errno));
  write_new(tmp + "/HELLO.VOI", greeting);
  write_new(tmp + "/" + password + ".PWD", owner);
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::unlink((tmp + "/HELLO.VOI").c_str());
    ::unlink((tmp + "/" + password + ".PWD").c_str());
    ::rmdir(tmp.c_str());
    throw BoxError("cannot make " + dir + ": " + std::strerror(err));
  }
  return "mailbox " + number + " made with the greeting of mailbox " + kDefaultMailbox +
         " (change it with mervo-box greeting " + number + " FILE.wav); its password is " +
         password;
}

std::string set_password(Installation& inst, const std::string& name, const std::string& password) {
  refuse_password(password);
  Mailbox box = inst.mailbox(name);
  std::vector<std::string> old = password_files(box.path);
  std::string owner;
  if (!old.empty()) {
    owner = read_all(box.path + "/" + old.front());
  } else {
    std::string hello = entry(box.path, "HELLO.VOI");
    if (hello.empty()) throw BoxError("mailbox " + box.name + " has no greeting to copy");
    owner = read_all(box.path + "/" + hello);
  }
  bool same = false;
  for (const std::string& o : old) same = same || host::same_dos_name(o, password + ".PWD");
  if (!same) write_new(box.path + "/" + password + ".PWD", owner);
  int removed = 0;
  for (const std::string& o : old) {
    if (host::same_dos_name(o, password + ".PWD")) continue;
    if (::unlink((box.path + "/" + o).c_str()) != 0)
      throw BoxError("cannot remove the old password file " + box.path + "/" + o + ": " +
                     std::strerror(errno));
    ++removed;
  }
  return "mailbox " + box.name + ": the password is now " + password +
         (removed
              ? " (" + std::to_string(removed) + " old one" + (removed > 1 ? "s" : "") + " removed)"
              : "");
}

std::string set_greeting(Installation& inst, const std::string& name, const std::string& wav) {
  Mailbox box = inst.mailbox(name);
  std::string hello = entry(box.path, "HELLO.VOI");
  if (hello.empty()) hello = "HELLO.VOI";
  std::string target = box.path + "/" + hello;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw BoxError(target + " is not a regular file; nothing was changed");
  encode_voice(wav, target, inst.vsm());
  ::chmod(target.c_str(), 0600);  // the installation stays private to its owner
  return "mailbox " + box.name + ": new greeting " + target;
}

}  // namespace box
