// What a line keeps across its own restarts, in a file of the installation directory that is
// private to its owner (0600): the owner's pause and the refusals counted towards it (so that
// a restart does not reset a pause in force, nor a guesser's count), the call in progress (so
// that a line killed mid-call logs that call, with its caller, when it starts again), and the
// calls cut short whose recordings a later call may file (so that such a message keeps its own
// caller). The file is replaced whole at every change; one that cannot be read is started
// afresh, and says so.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "line/call_record.h"
#include "line/owner_lockout.h"

namespace line {

struct CutShortCall {
  int64_t ring_ns = 0, end_ns = 0;
  CallerId caller;
};

struct LineState {
  OwnerLockout::Saved lockout;
  std::optional<CallRecord> call;  // the call in progress: its ring, rings and caller
  int open_entries = 0;            // its password entries begun and not ended
  std::deque<CutShortCall> cut_short;
  static constexpr size_t kCutShortCap = 64;
};

std::string state_json(const LineState& s);
std::optional<LineState> parse_state_json(std::string_view text);

// The state file of the line on `device` ("/dev/ttyUSB0") in `dir`: dir + "/.mervo-line-" +
// the device with every character but letters and digits as "_".
std::string state_path(const std::string& dir, const std::string& device);

}  // namespace line
