// Each mailbox's owner: the [mailbox.N] tables of mervo.toml.
//
//   [mailbox.333]
//   mail = "ann@example.org"     the hooks' MERVO_OWNER_MAIL for this mailbox's messages
//   hook = "..."                 instead of [line] hook, for this mailbox's messages
//
// The shipped mail hook mails a message to its own mailbox's owner and no one else.
#pragma once

#include <map>
#include <string>

namespace line {

struct MailboxOwner {
  std::string mail;  // "" : none
  std::string hook;  // "" : [line] hook
};

// By mailbox number. Throws config::SettingsError (a key not known, a number that names no
// mailbox, an address that is not one plain address).
std::map<std::string, MailboxOwner> load_mailbox_owners(const std::string& path);

}  // namespace line
