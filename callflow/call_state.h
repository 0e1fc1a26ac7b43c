// The call's vocabulary: its seven states, the mailbox a call starts in and the key sequence
// that asks to leave a message there. A header without code, so that tools (mervo-init) take
// these from here without linking the call flow.
#pragma once

#include <cstdint>
#include <string_view>

namespace callflow {

enum CallState : uint8_t {
  greeting = 0,
  takemessage = 1,
  instructions = 2,
  choosemailbox = 3,
  checkowner = 4,
  goodbye = 5,
  endcall = 6,
};

inline constexpr std::string_view defaultmailbox = "333";
inline constexpr std::string_view messagecode = "505";

}  // namespace callflow
