// The line supervisor's call log (JSON Lines, one object per call; the record and its reading
// are the line's, line/call_record.h), read to name the caller of a message and to show the calls
// of the last days. A message belongs to the call of its mailbox during which its file was written:
// its modification time lies between the call's ring_time and end_time. Lines that cannot be read
// are passed over; an empty path is no log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace box {

struct Call {
  int64_t ring_s = 0, end_s = 0;  // seconds since the epoch
  std::string ring_time;          // as written
  std::string caller_number, caller_name, caller_status;
  std::optional<int> exit_code;
  std::string exit_meaning;
  double duration_s = 0;
  std::vector<std::string> mailboxes;  // of the messages filed
  int messages = 0;
  // The caller for people: "Ann (0301 234)", "withheld", "unknown".
  std::string caller() const;
};

// Seconds since the epoch of an ISO 8601 time with offset ("2026-12-18T18:40:05+01:00", "Z"
// also), or nothing.
std::optional<int64_t> parse_iso_time(const std::string& text);

// The calls in the file at `path`, oldest first; none when it is absent. With `around` (times
// in seconds, ascending), only the calls that may have been going on at one of them: the lines
// of the others are passed over without being parsed, so a page of messages costs one quick
// pass over a long log and memory for its own calls only.
std::vector<Call> read_call_log(const std::string& path,
                                const std::vector<int64_t>* around = nullptr);

// The call during which a message of `mailbox` written at `mtime_s` arrived, if the log knows
// it.
const Call* call_for(const std::vector<Call>& calls, const std::string& mailbox, int64_t mtime_s);

}  // namespace box
