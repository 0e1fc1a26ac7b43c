/*
 * Reads the [mailbox.N] tables into a map from mailbox number to owner. Each table's name is
 * checked first, then its keys, then its mail address, and the first fault throws, so a caller
 * gets either every owner or none.
 */
#include "line/mailbox_settings.h"

#include "config/settings_file.h"
#include "store/mailbox.h"

namespace line {

namespace {

// One address and nothing that a mail header or a command line would take for more.
bool plain_address(const std::string& a) {
  const size_t at = a.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == a.size() ||
      a.find('@', at + 1) != std::string::npos || a.size() > 254) {
    return false;
  }
  for (char c : a) {
    // A list of what is allowed, so spaces, line breaks, commas, quotes and angle brackets are all
    // refused without being named.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-' || c == '=' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, MailboxOwner> load_mailbox_owners(const std::string& path) {
  std::map<std::string, MailboxOwner> owners;
  for (const std::string& n : config::SettingsTable::subtables(path, "mailbox")) {
    if (!store::valid_mailbox_name(n)) {
      throw config::SettingsError(path + ": [mailbox." + n +
                                  "]: a mailbox is 1 to 3 keys from 0-9 and #");
    }
    const config::SettingsTable t =
        config::SettingsTable::load(path, "mailbox." + n, {"mail", "hook"});
    MailboxOwner o;
    o.mail = t.text("mail", "");
    o.hook = t.text("hook", "");
    // An empty address means that the mailbox has none and is accepted as it is; plain_address
    // would refuse it.
    if (!o.mail.empty() && !plain_address(o.mail)) {
      throw config::SettingsError(path + ": setting mailbox." + n + ".mail \"" + o.mail +
                                  "\" is not one plain mail address");
    }
    owners[n] = o;
  }
  return owners;
}

}  // namespace line
