// Setting up mailboxes from the PC: a new mailbox, its owner's password, its greeting.
//
// Callers reach a mailbox by keying its number, and mailbox entry stops at the first number
// that names a mailbox, so a mailbox whose number begins another's (1 and 12) makes the longer
// one unreachable; such numbers are refused. Passwords follow mervo-init's rules
// (tools::check_password). New files are written beside their target and renamed into place,
// so a call never finds half a greeting.
#pragma once

#include <string>

#include "box/store.h"

namespace box {

// Makes mailbox `number` with a greeting (a copy of the default mailbox's) and a password file
// for `password`. Returns what was done, for people.
std::string add_mailbox(Installation& inst, const std::string& number, const std::string& password);

// Gives mailbox `box` the one password `password`: the new password file is made (a copy of the
// owner's greeting in the old one) before the old ones are removed.
std::string set_password(Installation& inst, const std::string& box, const std::string& password);

// Encodes the sound file `wav` and installs it as the mailbox's greeting.
std::string set_greeting(Installation& inst, const std::string& box, const std::string& wav);

}  // namespace box
