/*
 * Creates mailbox directories, swaps their password files and replaces their greetings. A password
 * is kept as the name of a .PWD file, whose content is a voice recording copied from an earlier
 * password file or from a greeting. Names are looked up by listing the directory and comparing
 * with same_dos_name, so the spelling found on disk is the one used to open or remove a file.
 * Failures surface as BoxError, and a finished operation returns a sentence to show the user.
 */
#include "box/admin.h"

#include <optional>
#include <vector>

#include "box/voice_file.h"
#include "callflow/call_state.h"
#include "host/directory.h"
#include "host/dos_files.h"
#include "host/whole_file.h"
#include "tools/mervo_init.h"

namespace box {

namespace {

const std::string kDefaultMailbox(callflow::defaultmailbox);

std::string read_all(const std::string& path) {
  std::string error;
  std::optional<std::string> bytes = host::read_whole_file(path, &error);
  if (!bytes) throw BoxError(error);
  return *bytes;
}

// Writes `bytes` as a new file `path` that must not exist yet (never replaces), readable by
// the owner only, as everything in an installation.
void write_new(const std::string& path, const std::string& bytes) {
  std::string error;
  if (!host::write_new_file(path, bytes, 0600, &error)) throw BoxError(error);
}

// The names in a directory (none when it cannot be read).
std::vector<std::string> names_in(const std::string& dir) {
  int err = 0;
  std::vector<std::string> out;
  for (const host::DirEntry& e : host::list_dir(dir, &err)) out.push_back(e.name);
  return out;
}

// The entries of a mailbox directory that are password files.
std::vector<std::string> password_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : names_in(dir)) {
    // The length test keeps the subtraction from wrapping and leaves out a bare ".PWD", which has
    // no password in front of the extension.
    if (n.size() > 4 && host::same_dos_name(n.substr(n.size() - 4), ".PWD")) out.push_back(n);
  }
  return out;
}

// Returns the matching name as the directory spells it, or an empty string when there is none. If
// several entries match, the last one listed wins.
std::string entry(const std::string& dir, std::string_view name) {
  std::string found;
  for (const std::string& n : names_in(dir)) {
    if (host::same_dos_name(n, name)) found = n;
  }
  return found;
}

// An empty answer from check_password means acceptable. Both callers run this before they touch
// the disk.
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
    // With 1 existing and 12 wanted, the first character of "12" equals "1", so 12 is refused
    // here. The reverse, 1 wanted beside 12, falls through to the next test. Equal numbers would
    // match here too, which is why they are handled first.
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
    throw BoxError("the default mailbox " + kDefaultMailbox +
                   " has no HELLO.VOI to start the new greeting from");
  std::string greeting = read_all(greeting_from + "/" + hello);
  std::vector<std::string> pwds = password_files(greeting_from);
  // The owner's recording comes from the default mailbox's first password file, or from its
  // greeting when it has none.
  std::string owner = pwds.empty() ? greeting : read_all(greeting_from + "/" + pwds.front());

  // Laid out in a scratch directory and renamed into place whole.
  std::string dir = inst.voicedir_path() + "/" + number;
  // Being in the same parent directory as the target keeps the final rename within one file
  // system.
  std::string tmp = inst.voicedir_path() + "/.new-mailbox";
  std::string error;
  if (host::entry_at(tmp)) {  // left by a run cut short
    for (const std::string& n : names_in(tmp)) host::remove_file(tmp + "/" + n, &error);
    host::remove_dir(tmp, &error);
  }
  if (!host::make_dir(tmp, 0700, &error)) throw BoxError(error);
  // If either write throws, the scratch directory stays behind and the next call clears it above.
  write_new(tmp + "/HELLO.VOI", greeting);
  write_new(tmp + "/" + password + ".PWD", owner);
  // The rename refuses an existing target, so a mailbox that appeared since the checks above is
  // not overwritten. The cleanup reports into its own string to keep the rename's reason for the
  // exception.
  if (!host::rename_no_replace(tmp, dir, &error)) {
    std::string ignored;
    host::remove_file(tmp + "/HELLO.VOI", &ignored);
    host::remove_file(tmp + "/" + password + ".PWD", &ignored);
    host::remove_dir(tmp, &ignored);
    throw BoxError("cannot make " + dir + ": " + error);
  }
  return "mailbox " + number + " made with the greeting of mailbox " + kDefaultMailbox +
         " (change it with mervo-box greeting " + number + " FILE.wav); its password is " +
         password;
}

std::string set_password(Installation& inst, const std::string& name, const std::string& password) {
  refuse_password(password);
  Mailbox box = inst.mailbox(name);
  // Listed before the new file is written, so the removal loop below goes through the earlier
  // files only.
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
  // write_new refuses an existing name, so a password already present is kept as it is. With
  // 12.PWD and 34.PWD on disk and password 12, nothing is written and only 34.PWD is removed.
  for (const std::string& o : old) same = same || host::same_dos_name(o, password + ".PWD");
  if (!same) write_new(box.path + "/" + password + ".PWD", owner);
  int removed = 0;
  for (const std::string& o : old) {
    if (host::same_dos_name(o, password + ".PWD")) continue;
    std::string error;
    // A failure here leaves the new password file in place beside the old one, so the mailbox is
    // never without a password.
    if (!host::remove_file(box.path + "/" + o, &error))
      throw BoxError("the old password file stays: " + error);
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
  // An existing greeting is replaced under its own spelling; a fixed name could leave two files
  // that differ only in case.
  if (hello.empty()) hello = "HELLO.VOI";
  std::string target = box.path + "/" + hello;
  std::optional<host::DirEntry> there = host::entry_at(target);
  if (there && !there->regular)
    throw BoxError(target + " is not a regular file; nothing was changed");
  encode_voice(wav, target, inst.vsm());
  std::string ignored;
  host::set_mode(target, 0600, &ignored);  // the installation stays private to its owner
  return "mailbox " + box.name + ": new greeting " + target;
}

}  // namespace box
