// Who is calling, as the modem's caller-ID lines give it: a number (or "P" for a caller who
// withheld it) and a name, taken from the caller's identity in the INVITE and cleaned so that
// nothing of it can break the modem's lines or a log.
#pragma once

#include <string>
#include <string_view>

namespace sip {

struct CallerIdentity {
  std::string number;  // digits, '+', '*', '#' only, at most 20; "P" when withheld
  std::string name;    // printable ASCII, at most 32; empty when none was given
};

// From the display name and the user and host of the caller's address (P-Asserted-Identity
// where there is one, else From), and the Privacy header's value. An anonymous address, a
// Privacy of "id" or "user", or a user part that holds no number withholds the number.
CallerIdentity identify_caller(std::string_view display_name, std::string_view user,
                               std::string_view host, std::string_view privacy);

}  // namespace sip
