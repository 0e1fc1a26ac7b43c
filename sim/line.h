// The telephone line behind the simulated modem: the seam between the modem and whatever is at
// the other end of the line.
//
// The modem model (modem_model.h) speaks the modem's command dialect and its voice data stream
// to the host; everything that comes from the telephone line (rings, the caller-ID lines, the
// caller's voice and keys, a far end that hangs up) reaches it through the ModemSide interface,
// and everything it does to the line (taking it off-hook and putting it back, the voice it
// plays, the start and end of a voice session) goes out through the Line interface. The
// simulator's scripted caller (scripted_line.h) is one Line; a live line driven by network
// events is another.
//
// One clock drives both sides: the modem's (now, at). The modem model is not thread-safe and
// never blocks; a line calls it only from the thread that drives the model (the pty runner's
// loop, see its `Watch`, or a unit test), at any moment: when its own timers come due (at) or
// when something arrives from outside. The model's output that such a call produces is taken
// by the driver at its next step.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "sim/scenario.h"

namespace sim {

// One voice session as the modem saw it.
struct Session {
  int index = 0;  // 1, 2, ... per kind
  int vsm = 0;    // the AT+VSM code in force
  Bytes data;     // playback: the data after undoing DLE DLE; receive: the data sent, undoubled
  Micros start = 0, end = 0;
  std::string ended_by;  // how it ended, for the log
};

// The modem's modes, as on the real modem.
enum class Mode { kCommand, kVoiceTx, kVoiceRx, kData, kDead };

// The caller-ID facts of a call; the modem frames them as its family does. An empty date or
// time is the wall clock's at the moment they are sent.
struct CallerId {
  Bytes number, name;  // "P" withheld, "O" absent (out of area), as modems report them
  Bytes date, time;    // MMDD, HHMM
  enum Form { kFields, kCallerNumber } form = kFields;  // DATE =/TIME =/NMBR = or CALLER NUMBER:
};

// The modem as the line sees it.
class ModemSide {
 public:
  // The clock: the run's time, and a timer on it (fn runs once `due` has come).
  virtual Micros now() const = 0;
  virtual void at(Micros due, std::function<void()> fn) = 0;
  // A line in the modem's log.
  virtual void note(const std::string& text) = 0;

  virtual bool off_hook() const = 0;
  virtual Mode mode() const = 0;
  // Changes at every start and end of a voice session: a timer of the line that belongs to a
  // session compares it to find out that it is stale.
  virtual uint64_t session() const = 0;
  // The AT+VSM code in force, and the voice data rate in bytes a second (0: unpaced, data go
  // out as fast as they come).
  virtual int vsm() const = 0;
  virtual int play_rate() const = 0;
  // The AT+VSD silence time: how long a caller may be quiet before the modem reports it.
  virtual Micros silence_time() const = 0;

  // The line rings once: the modem says RING in command mode.
  virtual void ring() = 0;
  // The caller-ID lines, in command mode.
  virtual void caller_id(const CallerId& id) = 0;
  // The caller's voice as voice data at the session's compression, during voice receive (else
  // dropped); the modem doubles DLE and sends them on.
  virtual void voice(std::string_view data) = 0;
  // A tone the modem reports as DLE + `event` during a voice session: a key (0-9 * #) or one of
  // b c d e q s ... (see voice-codec events).
  virtual void tone(char event) = 0;
  // The far end hangs up: the line gives a busy tone from here (the modem reports DLE b once a
  // second in voice sessions), or NO CARRIER in a data connection, until it goes on-hook.
  virtual void far_end_hangs_up(const std::string& how) = 0;

 protected:
  ~ModemSide() = default;
};

// The line as the modem sees it.
class Line {
 public:
  virtual ~Line() = default;

  // The run begins; `modem` lives for the whole run.
  virtual void start(ModemSide& modem) = 0;
  // The modem has taken the line (off-hook: a ringing call is answered) or put it back
  // (on-hook: the call ends).
  virtual void hook(bool off_hook) = 0;

  // Voice transmit: a playback begins (after CONNECT); its data arrive from the host
  // (p.data has grown); the caller has heard p.data up to `played` bytes; the last byte has
  // played or the session was cut off.
  virtual void playback_begins(const Session& p) = 0;
  virtual void playback_data(const Session& p) = 0;
  virtual void played(const Session& p, int64_t played) = 0;
  virtual void playback_ends(const Session& p) = 0;
  // The count of played bytes at which the line next wants played() (kNever: only as the
  // model goes along); a paced modem wakes for it.
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  virtual int64_t next_played_wanted() const { return kNever; }

  // Voice receive: a session begins (after CONNECT), and ends (the host stopped it, the modem
  // ended it, DTR dropped).
  virtual void reception_begins(const Session& r) = 0;
  virtual void reception_ends(const Session& r) = 0;
};

}  // namespace sim
