// The scenario's telephone line: its calls one after another (rings, caller ID, an answer, a
// caller who hangs up) and the scripted caller of each playback and receive session (keys and
// tones at a byte count or a time, the caller's voice, silence and hang-ups).
//
// It is the Line of a modem model that runs a scenario (see line.h for the seam). Beyond what a
// telephone line can do, the scripts may type on the program's local keyboard, pull the modem
// off the serial line, end a receive from the modem's side and choose how a session ends
// (novcon, noetx, tail): for these it holds the model itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/line.h"
#include "sim/modem_model.h"
#include "sim/scenario.h"

namespace sim {

class ScriptedLine : public Line {
 public:
  // Attaches itself to `modem`; both must live for the run, and `s` longer.
  ScriptedLine(const Scenario& s, ModemModel& modem);
  ScriptedLine(const ScriptedLine&) = delete;
  ScriptedLine& operator=(const ScriptedLine&) = delete;

  void start(ModemSide& modem) override;
  void hook(bool off_hook) override;
  void playback_begins(const Session& p) override;
  void playback_data(const Session& p) override;
  void played(const Session& p, int64_t played) override;
  void playback_ends(const Session&) override {}
  int64_t next_played_wanted() const override;
  void reception_begins(const Session& r) override;
  void reception_ends(const Session&) override {}

 private:
  // The calls.
  void answer_call();
  void schedule_call(Micros base);
  void call_due(uint64_t gen);
  void ring(uint64_t gen);
  void send_callerid(const Call& c);
  void hang_up(const std::string& how);
  bool rule_applies(int rule_call, bool any, int index, int global_index, int call_index) const;

  // The caller during a playback.
  void activate_play_rule(size_t r);
  void play_item(const PlayItem& it);

  // The caller during a receive session.
  void run_script(uint64_t session);
  void stream(uint64_t session, Bytes data, size_t pos, Micros t0, int rate);

  const Scenario& sc_;
  ModemModel& m_;

  enum class Phase { kNone, kWaiting, kRinging, kAnswered, kDone } phase_ = Phase::kNone;
  size_t call_ = 0;        // the current (or next) call, an index into sc_.calls
  uint64_t call_gen_ = 0;  // bumped when a call changes phase, so its stale tasks do nothing
  int rings_given_ = 0;
  int call_plays_ = 0, call_records_ = 0;  // sessions within the answered call
  bool caller_gone_ = false;               // the caller has hung up

  std::vector<bool> play_active_;
  std::vector<std::vector<const PlayItem*>> play_pending_;  // byte items not yet fired
  int64_t played_ = 0;                                      // of the current playback

  const RecordRule* rec_ = nullptr;
  size_t rec_item_ = 0;
};

}  // namespace sim
