// The scenario of the simulated modem: what it answers to which command, what it says on its
// own and when, and what the scripted caller does during playbacks and recordings.
//
// A scenario is a small line-based text (the full format is in doc/simulator.md and in
// `modemsim --help`). parse_scenario turns it into the tables below, which the modem model
// (modem_model.h) consults as it runs; the model keeps its own counters, so one Scenario can
// drive several runs. Errors name the line and what was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Time in microseconds since the start of the run.
using Micros = int64_t;
constexpr Micros kSecond = 1000000;

// Bytes are kept in std::string: they are mostly text, and compare and print easily.
using Bytes = std::string;

struct Match {
  enum Kind { kAny, kExact, kPrefix } kind = kAny;
  Bytes text;
  bool matches(std::string_view command) const;
  std::string describe() const;
};

// One step of what the modem does in answer to a command or at a timed moment.
struct Action {
  enum Kind {
    kReply,    // result code framed by CR LF
    kSend,     // bytes as they stand
    kWait,     // the following actions come later
    kDefault,  // the built-in behaviour of the command being answered
    kKey,      // bytes to the program's standard input (the local keyboard)
    kUnplug,   // the modem leaves the serial line: the program's port hangs up for good
  } kind;
  Bytes text;
  Micros wait = 0;
};

struct CommandRule {
  Match match;
  int times = 0;  // > 0: only the first `times` matching commands
  int nth = 0;    // > 0: only the nth matching command
  std::vector<Action> actions;
  int line = 0;
};

struct TimedEvent {
  Micros at = 0;     // from the start, or from each command that `after` matches
  Micros every = 0;  // > 0: repeated at this period
  int count = 0;     // > 0: at most this many times (per trigger)
  std::optional<Match> after, until;
  std::vector<Action> actions;
  int line = 0;
};

// What the caller does during a playback, at a byte count or a time from the CONNECT.
struct PlayItem {
  enum Kind { kPress, kEvent, kKey, kHangup } kind;
  Bytes text;  // keys (each one DLE + key), an event character, or local keys
  bool by_bytes = true;
  int64_t bytes = 0;  // after this many data bytes of the playback have arrived
  Micros after = 0;   // or this long after the CONNECT
};

struct PlayRule {
  enum Selector { kIndex, kAny, kStarts, kContains } selector = kAny;
  int index = 0;  // kIndex: the index-th playback, from 1 (within the call, for a call's rule)
  int call = 0;   // 0: every call, counted across the run; k: only call k (from 1)
  Bytes text;     // kStarts, kContains
  bool novcon = false;
  std::vector<PlayItem> items;
  int line = 0;
};

// One step of the caller's side of a receive session, in order.
struct RecordItem {
  enum Kind {
    kSay,
    kSaySound,
    kSilence,  // the codec's silence: what its encoder writes for a quiet signal
    kZeros,    // zero bytes (which the codec decodes to a constant level, not to silence)
    kWait,
    kPress,
    kEvent,
    kKey,
    kEnd,
    kHangup,
    kUnplug,  // the modem leaves the serial line (see Action::kUnplug)
  } kind;
  Bytes data;                    // kSay (raw voice data), kPress/kEvent/kKey (characters)
  std::vector<int16_t> samples;  // kSaySound, at 9600 samples per second
  std::string path;              // kSaySound, for the log
  Micros time = 0;               // kSilence, kZeros, kWait
};

struct RecordRule {
  bool any = true;
  int index = 0;  // !any: the index-th receive session, from 1 (within the call, as for plays)
  int call = 0;   // 0: every call; k: only call k
  bool noetx = false, novcon = false;
  Bytes tail;  // data sent after the host's stop, before DLE ETX
  std::vector<RecordItem> items;
  int line = 0;
};

// One incoming call: the line rings while it is on-hook, with the caller-ID lines between the
// first and the second ring, until the host goes off-hook (the call is answered) or the caller
// gives up. The call ends when the host puts the line back on-hook; the next call comes `after`
// that. The caller's scripts of a call are the play and record directives that follow it.
struct Call {
  Micros after = kSecond;      // quiet on-hook time before the first ring
  int rings = 10;              // rings before the caller gives up; 0: waits silently to be answered
  Micros every = 5 * kSecond;  // ring period
  enum Form { kFields, kCallerNumber } form = kFields;  // TIME =/DATE =/... or CALLER NUMBER:
  bool cid = false;          // caller-ID lines are sent (a number or a name was given)
  Bytes number, name;        // "P" withheld, "O" absent (out of area), as modems report them
  Bytes date, time;          // MMDD, HHMM; empty: the wall clock at the ring
  Micros hangup_after = -1;  // >= 0: the caller hangs up this long after the answer
  int line = 0;
};

struct Scenario {
  int port = 1;      // COM<port+1> is exported
  bool echo = true;  // command echo at the start and after ATZ
  int pace = 0;      // voice data bytes per second; 0 off; -1 the rate of the AT+VSM code
  int64_t buffer = 1024, high = 768, low = 256;  // playback buffer and its XOFF/XON levels
  bool flow = true;                              // XOFF/XON to the host during paced playback
  int line = 0;         // host-to-modem line rate in bytes per second; 0: 11520 (115200 bit/s)
  int host_buf = 4096;  // the host's transmit buffer on the line (a UART's kernel buffer)
  std::vector<CommandRule> rules;
  std::vector<TimedEvent> events;
  std::vector<PlayRule> plays;
  std::vector<RecordRule> records;
  std::vector<Call> calls;
  bool uses_keys = false;  // some action writes to the program's standard input
};

class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line(line) {}
  int line;
};

// Parses a scenario. Relative file names (say file, say sound) are taken from `base_dir`.
// Throws ScenarioError.
Scenario parse_scenario(std::string_view text, const std::string& base_dir = ".");

// Shows bytes readably: printable ASCII as is, others as \r \n \t \\ \xHH.
std::string escape(std::string_view bytes);

// FNV-1a, 64 bits: a short fingerprint of a playback's data for the log.
uint64_t fnv1a64(std::string_view bytes);

}  // namespace sim
