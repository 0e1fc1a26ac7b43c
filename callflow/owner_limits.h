// The limits on the owner's password that keep a patient caller from trying every password in
// one long call, from the [call] table of mervo.toml and from the line supervisor.
//
// The password is tested after every key over the window of the last three, so without limits
// one call of 1,001 keys (a de Bruijn sequence over the ten digits) tries every three-key
// password. Two limits close that: a password entry takes at most `password_key_limit` keys
// (then it ends as if a key that is no digit had come, so an owner may still mistype and go
// on within it), and after `password_failures_per_call` entries that opened no mailbox, no
// password opens one for the rest of the call. mervo-line counts the refusals across calls
// (mervo's password_refused events, doc/events.md) and, after too many on its line, starts mervo
// with MERVO_OWNER_LOCKED=1 for a while: then no password opens a mailbox in that call at all.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace callflow {

struct OwnerLimits {
  int password_key_limit = 9;          // keys of one password entry
  int password_failures_per_call = 3;  // refused entries before the call is locked out
  bool locked = false;                 // no password opens a mailbox (MERVO_OWNER_LOCKED=1)
};

// The environment variable with which the line supervisor locks the owner out of a call.
inline constexpr const char* kOwnerLockedVariable = "MERVO_OWNER_LOCKED";

// Reads the [call] table of mervo.toml in the current directory (every key has its default;
// an absent file gives the defaults) and MERVO_OWNER_LOCKED. A file that is not right (an
// unknown key, a value out of range, no TOML) writes one console line that names the file,
// the line and the setting, and ends the program with exit code 106, as a bad number in
// dovuz.ini does.
OwnerLimits read_owner_limits(host::Host& h);

}  // namespace callflow
