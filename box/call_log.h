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

// A message that a call filed: its mailbox and its arrival (the file's modification time, which
// renumbering keeps), by which the mailbox page finds it whatever number it has now.
struct CallMessage {
  std::string mailbox;
  int64_t mtime_s = 0;  // 0: the log does not say
};

struct Call {
  int64_t ring_s = 0, end_s = 0;  // seconds since the epoch
  std::string ring_time;          // as written
  std::string caller_number, caller_name, caller_status;
  std::optional<int> exit_code;
  std::string exit_meaning;
  double duration_s = 0;
  int rings = 0;
  bool answered = true;  // false: the caller gave up, or the line let a person answer
  std::string screened;  // "blocked", "allowed", or "" when no list named the caller
  std::string outcome;   // what the line made of the call ("hung up without a message"), or ""
  std::vector<std::string> mailboxes;  // of the messages filed
  std::vector<CallMessage> filed;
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

// A page of the calls that rang at or after `since_s`, latest first: `total` of them in all, of
// which `calls` holds `count` at most from position `skip` (from 0; a position past the last call
// is the start of the last page of `count`, and `skip` says where the page began). Lines older than
// `since_s` are passed over without being parsed, and of the others only the page's are kept, so
// memory stays that of one page however long the log and however busy the line.
struct RecentCalls {
  std::vector<Call> calls;
  size_t total = 0;
  size_t skip = 0;
};
RecentCalls read_recent_calls(const std::string& path, int64_t since_s, size_t skip, size_t count);

// The call during which a message of `mailbox` written at `mtime_s` arrived, if the log knows
// it.
const Call* call_for(const std::vector<Call>& calls, const std::string& mailbox, int64_t mtime_s);

}  // namespace box
