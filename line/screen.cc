/*
 * Decides from a caller's status and number whether the call is allowed, blocked or neither.
 * load_screen_settings reads and checks the lists first; screen then looks through them, allow
 * before block. Callers without a number are found by name, the others by wildcard pattern. No
 * state is kept between calls: the settings passed in and the caller decide alone.
 */
#include "line/screen.h"

#include "config/settings_file.h"

namespace line {

namespace {

constexpr std::string_view kWithheld = "withheld";
constexpr std::string_view kUnknown = "unknown";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits, "+", "#" and the two wildcards: what a telephone number and its pattern hold.
bool valid_pattern(std::string_view p) {
  // The two names go first, since their letters would fail the character check below.
  if (p == kWithheld || p == kUnknown) return true;
  if (p.empty() || p.size() > 40) return false;
  for (char c : p) {
    if (!is_digit(c) && c != '+' && c != '#' && c != '*' && c != '?') return false;
  }
  return true;
}

bool listed(const std::vector<std::string>& list, std::string_view status,
            const std::optional<std::string>& number) {
  for (const std::string& p : list) {
    if (status == "withheld") {
      if (p == kWithheld) return true;
    } else if (status != "present" || !number) {
      // Takes in "absent" and also "present" without a number, so *number is read below only when
      // it holds a value.
      if (p == kUnknown) return true;
    } else if (p != kWithheld && p != kUnknown && number_matches(p, *number)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ScreenSettings load_screen_settings(const std::string& path) {
  const config::SettingsTable t = config::SettingsTable::load(
      path, "screen", {"block", "allow", "blocked", "block_withheld", "block_unknown"});
  ScreenSettings s;
  s.block = t.texts("block", {});
  s.allow = t.texts("allow", {});
  for (const auto* list : {&s.block, &s.allow}) {
    for (const std::string& p : *list) {
      if (!valid_pattern(p)) {
        throw config::SettingsError(
            path + ": [screen] pattern \"" + p +
            "\" is not a number pattern (digits, +, #, * for any digits, ? for one digit, or "
            "\"withheld\" or \"unknown\")");
      }
    }
  }
  const std::string blocked = t.text("blocked", "hangup");
  if (blocked == "message") {
    s.blocked = ScreenSettings::Blocked::kMessage;
  } else if (blocked != "hangup") {
    throw config::SettingsError(path +
                                ": setting screen.blocked must be \"hangup\" or \"message\"");
  }
  // Added after the patterns from the file; a name already listed there is merely listed twice,
  // which changes no result.
  if (t.flag("block_withheld", false)) s.block.emplace_back(kWithheld);
  if (t.flag("block_unknown", false)) s.block.emplace_back(kUnknown);
  return s;
}

bool number_matches(std::string_view p, std::string_view n) {
  // Wildcard matching with one point to go back to: the last "*" and where it started.
  size_t i = 0, j = 0;
  size_t star = std::string_view::npos, from = 0;
  while (j < n.size()) {
    if (i < p.size() && (p[i] == n[j] || (p[i] == '?' && is_digit(n[j])))) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == '*') {
      star = i++;
      // The "*" starts out empty; from is the first character it has not taken.
      from = j;
    } else if (star != std::string_view::npos && is_digit(n[from])) {
      // The "*" takes one more digit.
      i = star + 1;
      // For "*555" against "0301555" the "*" takes 0, 3, 0 and 1 in turn, then 555 fits.
      j = ++from;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  // Pattern left over means no match: "030?" against "030" still has its "?".
  return i == p.size();
}

Screening screen(const ScreenSettings& s, std::string_view status,
                 const std::optional<std::string>& number) {
  if (listed(s.allow, status, number)) return Screening::kAllowed;
  if (listed(s.block, status, number)) return Screening::kBlocked;
  return Screening::kNone;
}

std::string_view screening_text(Screening s) {
  switch (s) {
    case Screening::kBlocked:
      return "blocked";
    case Screening::kAllowed:
      return "allowed";
    case Screening::kNone:
      break;
  }
  return "";
}

}  // namespace line
