/*
 * Gathers a call's caller ID from the modem's lines, fed to take_line one at a time. Each line is
 * trimmed and tried against the known keys; the first that fits updates its field, and a line that
 * fits none changes nothing and returns false. Later lines build on earlier ones, so one CallerId
 * should serve one call.
 */
#include "line/caller_id.h"

namespace line {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of "KEY = value" or "KEY: value" when the line starts with that key.
std::optional<std::string_view> field(std::string_view line, std::string_view key, char sep) {
  if (line.substr(0, key.size()) != key) return std::nullopt;
  std::string_view rest = trim(line.substr(key.size()));
  // The sign must follow the key, blanks aside: "NMBRX = 1" leaves "X = 1" and is refused.
  if (rest.empty() || rest.front() != sep) return std::nullopt;
  return trim(rest.substr(1));
}

// "P" (private) is a number the caller withholds; "O" (out of area) one the network does not
// give. The long spellings some modems use mean the same.
bool withheld(std::string_view v) {
  return v == "P" || v == "PRIVATE";
}
bool unavailable(std::string_view v) {
  return v == "O" || v == "OUT OF AREA" || v == "UNAVAILABLE";
}

}  // namespace

std::string_view CallerId::status_text() const {
  switch (status) {
    case Status::kPresent:
      return "present";
    case Status::kWithheld:
      return "withheld";
    case Status::kAbsent:
      break;
  }
  return "absent";
}

bool CallerId::take_line(std::string_view raw) {
  const std::string_view line = trim(raw);
  // Keeps number set only while the status is kPresent, dropping one from an earlier line when
  // needed.
  auto set_number = [this](std::string_view v) {
    if (withheld(v)) {
      status = Status::kWithheld;
      number.reset();
    } else if (unavailable(v) || v.empty()) {
      // Withheld says more than unavailable, so "O" after "P" does not undo it.
      if (status != Status::kWithheld) status = Status::kAbsent;
      number.reset();
    } else {
      status = Status::kPresent;
      number = std::string(v);
    }
  };
  // The name has no say in the status, which comes from the number's lines alone.
  auto set_name = [this](std::string_view v) {
    if (withheld(v) || unavailable(v) || v.empty()) {
      name.reset();
    } else {
      name = std::string(v);
    }
  };
  if (auto v = field(line, "NMBR", '=')) {
    set_number(*v);
  } else if (auto v = field(line, "CALLER NUMBER", ':')) {
    set_number(*v);
  } else if (auto v = field(line, "REASON FOR NO CALLER NUMBER", ':')) {
    // Reduced to the two short codes so that set_number applies the same rules; a reason other
    // than private counts as unavailable.
    set_number(withheld(*v) ? "P" : "O");
  } else if (auto v = field(line, "NAME", '=')) {
    set_name(*v);
  } else if (auto v = field(line, "CALLER NAME", ':')) {
    set_name(*v);
  } else if (field(line, "REASON FOR NO CALLER NAME", ':')) {
    name.reset();
  } else if (auto v = field(line, "DATE", '=')) {
    date = std::string(*v);
  } else if (auto v = field(line, "TIME", '=')) {
    time = std::string(*v);
  } else {
    return false;
  }
  return true;
}

}  // namespace line
