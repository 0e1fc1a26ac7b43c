// What happened in a call, told to the program that supervises mervo: one JSON object per
// fact on a line of its own, on the descriptor that the environment variable MERVO_EVENTS_FD
// names (doc/events.md lists the events). Without the variable nothing is written: the console
// stays as it is. A descriptor that fails never stops the call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace callflow {

inline constexpr const char* kEventsVariable = "MERVO_EVENTS_FD";

class CallEvents {
 public:
  using Sink = std::function<void(const std::string& line)>;
  CallEvents() = default;
  explicit CallEvents(Sink sink) : sink_(std::move(sink)) {}

  void answered();
  // The caller chose `box` by its number; `exists`: it has a greeting, the call goes on there.
  void mailbox(std::string_view box, bool exists);
  // A password entry for `box` begins. A supervisor that sees no end of it (the next three)
  // knows that mervo was ended inside it.
  void password_entry(std::string_view box);
  // It ended: the owner identified, the message code keyed, or refused (a wrong or locked-out
  // password, or an entry cut off by an end of the program: `cut_off`, with the exit code).
  void owner_identified(std::string_view box);
  void message_code(std::string_view box);
  void password_refused(std::string_view box, bool locked);
  void password_cut_off(std::string_view box, int exit_code);
  // A recording filed as message `number` ("4.voi"); a leftover is one an earlier run left
  // unfiled, `recording` its private name.
  void filed(std::string_view box, unsigned number, std::string_view name);
  void leftover_filed(std::string_view box, unsigned number, std::string_view name,
                      std::string_view recording);
  // A key whose action letter is "e" ends the call (before ended()).
  void exit_key(char key, int exit_code);
  bool exit_key_seen() const { return exit_key_seen_; }
  // The last event: mervo ends with `exit_code`; `reason` in words ("normal", "exit key", ...).
  void ended(int exit_code, std::string_view reason);

  // A JSON string of `text` (quoted); bytes above 127 are taken as Latin-1.
  static std::string quoted(std::string_view text);

 private:
  void emit(const std::string& body);
  Sink sink_;
  bool exit_key_seen_ = false;
};

}  // namespace callflow
