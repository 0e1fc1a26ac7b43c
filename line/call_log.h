// The call log: one JSON object per call on a line of its own (JSON Lines), appended and
// flushed when the call ends, and a line for people on standard output (the journal).
//
//   {"ring_time":"2026-12-18T18:40:05+01:00","end_time":"2026-12-18T18:41:12+01:00",
//    "caller_number":"5551234","caller_name":null,"caller_status":"present","rings":2,
//    "exit_code":0,"exit_meaning":"normal end","duration_s":67.0,
//    "messages":[{"mailbox":"333","file":"/srv/mervo/voice/333/4.voi","name":"4.voi",
//                 "seconds":12.5,"mtime":"2026-12-18T18:40:59+01:00"}]}
//
// A message's arrival time is its file's modification time: renumbering keeps it, so a reader
// finds a message's call by the mailbox and the time lying within [ring_time, end_time].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/filed_in_trace.h"
#include "line/ring_watch.h"

namespace line {

struct CallRecord {
  int64_t ring_ns = 0;  // the first ring, wall clock
  int64_t end_ns = 0;
  CallerId caller;
  int rings = 0;
  std::optional<int> exit_code;  // none when mervo died by a signal
  std::string exit_meaning;
  double duration_s = 0;
  std::vector<FiledMessage> messages;
};

// The record as one line of JSON (without the line end).
std::string call_json(const CallRecord& r);
// The record for people: "call 18:40:05 from 5551234 (2 rings): normal end, 67 s, 1 message
// (333/4.voi 12.5 s)".
std::string call_summary(const CallRecord& r);

}  // namespace line
