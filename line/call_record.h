// The record of one call in the call log, the one contract between mervo-line, which writes
// it, and mervo-box, which reads it: one JSON object per call on a line of its own (JSON
// Lines).
//
//   {"ring_time":"2026-12-18T18:40:05+01:00","end_time":"2026-12-18T18:41:12+01:00",
//    "caller_number":"5551234","caller_name":null,"caller_status":"present","rings":2,
//    "exit_code":0,"exit_meaning":"normal end","duration_s":67.0,
//    "messages":[{"mailbox":"333","file":"/srv/mervo/voice/333/4.voi","name":"4.voi",
//                 "seconds":12.5,"mtime":"2026-12-18T18:40:59+01:00"}]}
//
// A call that filed a leftover also has "leftovers": the same message fields and the call it
// came from ("call_ring_time", null when unknown; "caller_number", "caller_name",
// "caller_status").
//
// A message's arrival time is its file's modification time: renumbering keeps it, so a reader
// finds a message's call by the mailbox and the time lying within [ring_time, end_time].
// A header and a small source that mervo-box includes beside line/caller_id.h, and nothing
// else of the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line/caller_id.h"

namespace line {

struct CallMessage {
  std::string mailbox;  // the directory's name, "333"
  std::string file;     // absolute path
  std::string name;     // "0.voi"
  double seconds = 0;   // length of the voice data at the rate of its compression
  int64_t mtime_ns = 0;
};

// A message filed during a call that an earlier call recorded (its mervo was killed before it
// could file it): it keeps the caller of the call it came from, when the line knows that call.
struct LeftoverMessage {
  CallMessage message;
  std::optional<int64_t> ring_ns;  // of the call it came from
  CallerId caller;
};

struct CallRecord {
  int64_t ring_ns = 0;  // the first ring, wall clock
  int64_t end_ns = 0;
  CallerId caller;
  int rings = 0;
  std::optional<int> exit_code;  // none when mervo died by a signal
  std::string exit_meaning;
  double duration_s = 0;
  std::vector<CallMessage> messages;
  std::vector<LeftoverMessage> leftovers;  // "leftovers", left out of the JSON when empty
};

// The record as one line of JSON (without the line end).
std::string call_json(const CallRecord& r);
// A line of the log read back; nothing when it is no record (not JSON, no ring_time). Keys it
// does not know are passed over, so a newer writer's log stays readable.
std::optional<CallRecord> parse_call_json(std::string_view line);

// Nanoseconds since the epoch of an ISO 8601 time with offset ("2026-12-18T18:40:05+01:00",
// "Z" also, fractions of a second allowed), or nothing.
std::optional<int64_t> parse_iso_time(std::string_view text);

// The call log's file: the [line] setting call_log as given ("" for none), relative to the
// installation directory `dir` unless it is absolute. The default setting is kCallLogName.
inline constexpr std::string_view kCallLogName = "calls.jsonl";
std::string call_log_path(const std::string& dir, const std::string& setting);

}  // namespace line
