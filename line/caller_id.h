// Caller ID as modems give it between the rings, in both forms:
//
//   DATE = 1218          CALLER NUMBER: 5551234
//   TIME = 1840          CALLER NAME: JOHN SMITH
//   NMBR = 5551234       REASON FOR NO CALLER NUMBER: P
//   NAME = JOHN SMITH
//
// A number "P" is withheld by the caller, "O" (out of area) not available; a call that brought
// no number at all has none ("absent").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace line {

struct CallerId {
  enum class Status { kAbsent, kPresent, kWithheld };
  Status status = Status::kAbsent;
  std::optional<std::string> number;  // as the modem gave it, when present
  std::optional<std::string> name;
  std::string date, time;  // the modem's DATE/TIME fields, when given

  // "present", "withheld" or "absent".
  std::string_view status_text() const;
  // Takes one line of the modem; true when it was a caller-ID line.
  bool take_line(std::string_view line);
};

}  // namespace line
