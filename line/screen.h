// Callers screened by their number: the [screen] table of mervo.toml.
//
//   [screen]
//   block = ["0900*", "+1900*"]   answered and hung up at once: no greeting, no message
//   allow = ["0301234567"]        not answered: the telephone rings on for a person
//   blocked = "hangup"            or "message": a blocked caller hears a short prompt first
//   block_withheld = true         callers who withhold their number, as "withheld" in block
//   block_unknown = true          calls without a number, as "unknown" in block
//
// A pattern is literal digits (and "+", "#") where "*" stands for any run of digits and "?" for
// one digit; nothing else is special, so a pattern never reaches a shell or a regular
// expression. The names "withheld" and "unknown" in a list stand for callers without a number.
// A caller that both lists name is allowed, so that block = ["*"] with a list of those allowed
// lets only them ring through to a person.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace line {

struct ScreenSettings {
  std::vector<std::string> block, allow;
  enum class Blocked { kHangup, kMessage };
  Blocked blocked = Blocked::kHangup;
};

enum class Screening { kNone, kBlocked, kAllowed };

// Reads the [screen] table of the file at `path` (absent: no one screened). Throws
// config::SettingsError naming the file, the line and the pattern that cannot be one.
ScreenSettings load_screen_settings(const std::string& path);

// Whether `pattern` matches `number` ("*" any digits, "?" one digit, the rest literally).
bool number_matches(std::string_view pattern, std::string_view number);

// The screening of a caller: `status` is "present", "withheld" or "unknown" ("absent" too),
// `number` the number when present.
Screening screen(const ScreenSettings& s, std::string_view status,
                 const std::optional<std::string>& number);

// "blocked", "allowed" or "" for the call log.
std::string_view screening_text(Screening s);

}  // namespace line
