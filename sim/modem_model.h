// The simulated voice modem as a state machine, apart from any I/O and from real time.
//
// The model is fed the bytes the host sends, each with the time it arrived, and is told when
// time passes (advance); it produces the bytes the modem sends (take_output), the keys the
// scripted operator types on the program's local keyboard (take_keys), a log of what it made of
// everything (take_log) and the time at which it next wants to act (next_due). The pty runner
// (pty_runner_posix.h) drives it in real time; unit tests drive it with made-up times.
//
// What is on the telephone line is not the model's: it reaches the model through the seam of
// line.h. The model is the ModemSide of that seam, and hands the Line it is attached to its
// hook state, the voice it plays and its sessions. The scenario's calls and scripted caller are
// one Line (scripted_line.h); a model attached to none has a line on which nothing happens.
//
// Modes, as on the real modem:
//
//   command  --AT+VTX--> voice transmit --DLE ETX--> (buffer played out) VCON --> command
//            --AT+VRX--> voice receive  --host byte / `end`--> DLE ETX, VCON --> command
//            --"CONNECT..." from a rule--> data (host bytes are only logged)
//
// The model's work is in one file per concept: the clock and the host's bytes by mode
// (modem_model.cc), command mode with the scenario's rules and timed events (command_mode.cc),
// voice transmit (voice_transmit.cc), voice receive (voice_receive.cc), and the modem's side of
// the line: hook, rings, caller ID, the caller's voice and tones, the busy tone
// (modem_line_side.cc).
//
// In command mode every byte is echoed while echo is on; a command line runs from "AT" to CR
// (bytes before "AT" are echoed and dropped, as a real modem does with the "+++" of an escape
// attempt), and result codes are framed "\r\nOK\r\n". The scenario's rules answer a command
// first; what no rule takes gets the built-in voice-modem behaviour (builtin in command_mode.cc).
//
// Voice transmit: the host's DLE DLE is one data byte 10h, DLE ETX ends the data, any other DLE
// pair is logged and dropped. When paced, the modem plays the data out of a buffer at the voice
// rate and, like the real one, sends XOFF when the buffer reaches its high level and XON when it
// has drained to its low level; VCON follows the DLE ETX once the buffer is empty.
// Voice receive: the caller's voice becomes data with every 10h doubled, tones go in as DLE +
// character, and the first host byte other than XON/XOFF ends the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "sim/line.h"
#include "sim/scenario.h"

namespace sim {

constexpr char kDle = 0x10, kEtx = 0x03, kXon = 0x11, kXoff = 0x13;

// Voice data bytes per second of an AT+VSM compression code (4800 for codes we do not know).
int vsm_rate(int vsm);
// Bits per sample of an AT+VSM code for the ADPCM codec (2, 3, 4; 30 is taken as 3), or 0.
int vsm_bits(int vsm);

class ModemModel : public ModemSide {
 public:
  // `s` must outlive the model. Its settings (echo, pace, buffer, flow) and command rules act
  // whatever the line; a model for a live line takes one of settings only, for instance
  // parse_scenario("pace auto").
  explicit ModemModel(const Scenario& s);
  ModemModel(const ModemModel&) = delete;
  ModemModel& operator=(const ModemModel&) = delete;

  // The line behind the modem, before start(); it must outlive the model's run.
  void attach(Line& line) { line_ = &line; }

  // The run begins: timed events are laid out from here, and the line starts.
  void start(Micros now);
  // Bytes from the host, arrived at `now` (not earlier than any time given before).
  void receive(std::string_view bytes, Micros now);
  // Runs everything that is due at or before `now`.
  void advance(Micros now);
  // When the model next wants advance() to be called, if ever.
  std::optional<Micros> next_due() const;

  // The bytes for the host produced so far and not yet taken. While the host holds the modem
  // with XOFF during voice receive, nothing is handed out (it stays queued).
  Bytes take_output();
  // Keys for the program's standard input.
  Bytes take_keys();
  // Adds a line of the runner's own to the log.
  void note(const std::string& text, Micros now) {
    if (now > now_) now_ = now;
    log(text);
  }
  // Log lines produced so far ("    1.234 text\n" each).
  std::string take_log();

  const std::vector<Session>& playbacks() const { return playbacks_; }
  const std::vector<Session>& receptions() const { return receptions_; }
  // false: the sessions' voice is not kept past its use, as a line that runs for months needs
  // (mervo-sip): a receive's data is counted but not stored, and a playback's data goes when
  // the next voice session begins. Default true: every session's data stays for the run's end.
  void keep_voice(bool keep) { keep_voice_ = keep; }

  // True while the modem has stopped the host with XOFF during a playback. A host whose port
  // honours XON/XOFF sends nothing meanwhile, so the runner leaves what the host has queued
  // in the pty unread until the XON (that is where a real line would hold it).
  bool holds_host() const { return xoff_sent_ && mode_ == Mode::kVoiceTx; }
  // The host's port honours XON/XOFF (IXON): its kernel would swallow the modem's XOFF and XON
  // bytes and stop or resume its output, so the model leaves them out of its output and the
  // runner stops the host's output itself while holds_host() is true.
  void set_host_ixon(bool on) { host_ixon_ = on; }
  // True once the modem has left the serial line (`unplug`): the runner closes the pty's
  // master when the host has read what was sent before, and the host's port hangs up.
  bool unplugged() const { return unplugged_; }

  bool echo() const { return echo_; }

  // The host has closed its last descriptor of the port with HUPCL set, which drops DTR: the
  // modem hangs up and returns to command mode, as one set to AT&D2 does.
  void dtr_drop(Micros now);
  // The run is over: logs the hook report (every off-hook spell, with its times).
  void finish(Micros now);
  // Hook spells so far, [from, to) in run time; `to` < 0 for one still going on.
  const std::vector<std::pair<Micros, Micros>>& offhook_spells() const { return spells_; }

  // Text of a one-line summary of a playback for the log and the tests.
  static std::string describe_playback(const Session& p);

  // ModemSide: what the line sees of the modem and tells it.
  Micros now() const override { return now_; }
  void at(Micros due, std::function<void()> fn) override;
  void note(const std::string& text) override { log(text); }
  bool off_hook() const override { return off_hook_; }
  Mode mode() const override { return mode_; }
  uint64_t session() const override { return session_; }
  int vsm() const override { return vsm_; }
  int play_rate() const override;
  Micros silence_time() const override { return silence_time_; }
  void ring() override;
  void caller_id(const CallerId& id) override;
  void voice(std::string_view data) override;
  void tone(char event) override;
  void far_end_hangs_up(const std::string& how) override;

  // What the scenario's scripts may do beyond a telephone line (the scripted line uses them):
  // type on the program's local keyboard, pull the modem off the serial line, end a voice
  // receive from the modem's side, and the quirks of how a session ends.
  void type_keys(const Bytes& keys);
  void unplug();
  void end_reception(const std::string& why, bool by_host);
  // The playback's DLE ETX is never answered.
  void set_playback_novcon() { play_novcon_ = true; }
  // How the modem ends the current receive session: `tail` after the host's stop, then DLE
  // ETX (unless noetx: silent for good) and VCON (unless novcon).
  void set_receive_ending(const Bytes& tail, bool noetx, bool novcon) {
    rec_tail_ = tail;
    rec_noetx_ = noetx;
    rec_novcon_ = novcon;
  }

 private:
  struct Task {
    Micros due;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void log(const std::string& text);
  void out(std::string_view bytes);
  void result(std::string_view text) { out("\r\n" + std::string(text) + "\r\n"); }
  void flush_echo();

  // Command mode (command_mode.cc).
  void command_byte(char c);
  void dispatch(const std::string& cmd);
  void run_actions(const std::vector<Action>* actions, size_t from, std::string cmd);
  void builtin(const std::string& cmd);
  void reply_from_rule(const std::string& text, const std::string& cmd);
  void fire_event(size_t e, uint64_t generation, int fired);
  void arm_event(size_t e, Micros base);
  void hook_effect(const std::string& cmd);

  // Voice transmit (voice_transmit.cc).
  void start_playback();
  void playback_piece(std::string_view bytes);
  void playback_byte(char c);
  void playback_data(char c);
  void update_buffer();
  void play_progress();
  int64_t played_bytes() const;
  void check_xon(uint64_t session);
  void end_playback();

  // Voice receive (voice_receive.cc).
  void start_reception();
  void emit_data(std::string_view data);
  void reception_byte(char c);

  // The modem's side of the line (modem_line_side.cc).
  void set_hook(bool off, const std::string& why);
  void busy_tone(uint64_t session);

  const Scenario& sc_;
  Line* line_;
  Micros now_ = 0;
  uint64_t seq_ = 0;
  std::priority_queue<Task, std::vector<Task>, std::greater<Task>> tasks_;
  Bytes out_, keys_;
  std::string log_;

  Mode mode_ = Mode::kCommand;
  bool echo_ = true;
  int fclass_ = 0, vsm_ = 0;
  Micros silence_time_ = 5 * kSecond;  // AT+VSD=s,t: t tenths of a second
  bool inline_ = false;
  // After the host's byte that stopped a voice receive: what else belongs to it.
  enum class Swallow { kNone, kByte, kLine } swallow_ = Swallow::kNone;
  std::map<int, int> sreg_;  // S registers the host has set
  // Fax class 2.0 parameters a peer sets and reads back while it prepares for fax calls.
  std::map<std::string, std::string> fax_params_ = {{"FAA", "0"},
                                                    {"FCR", "1"},
                                                    {"FBO", "0"},
                                                    {"FNR", "0,0,0,0"},
                                                    {"FLI", "\"\""},
                                                    {"FPI", "\"\""},
                                                    {"FCQ", "1,0"},
                                                    {"FCC", "1,5,0,2,0,0,0,0"},
                                                    {"FIS", "1,5,0,2,0,0,0,0"},
                                                    {"FIE", "0"},
                                                    {"FPS", "1"},
                                                    {"FCT", "1E"},
                                                    {"FHS", "0"},
                                                    {"FIT", "0,0"},
                                                    {"FMS", "0"},
                                                    {"FNS", "\"\""},
                                                    {"FPP", "0"},
                                                    {"FRQ", "0,0"},
                                                    {"FRY", "0"},
                                                    {"FSP", "0"},
                                                    {"FBU", "0"},
                                                    {"FEA", "0"},
                                                    {"FAP", "0,0,0"}};
  char prev_ = 0;
  std::string line_text_;
  Bytes echo_pending_;  // echoed bytes not yet in out_ (so the log shows them as one piece)
  std::vector<int> rule_matched_;
  std::vector<uint64_t> event_generation_;
  // A session id, bumped at every start and end of a voice session, so that tasks of an
  // earlier session find out that they are stale.
  uint64_t session_ = 0;

  std::vector<Session> playbacks_, receptions_;
  bool keep_voice_ = true;
  size_t received_bytes_ = 0;  // the data the current receive has sent, stored or not
  void forget_voice();
  // Playback state.
  bool after_dle_ = false;
  bool play_novcon_ = false;
  double played_ = 0;  // bytes played out of the buffer (paced)
  Micros played_at_ = 0;
  int64_t told_played_ = 0;  // what the line has been told of
  bool playing_ = false;  // a paced playback's buffer is playing (until played out after DLE ETX)
  static constexpr int64_t kPlayedLogStep = 1024;
  int64_t next_played_log_ = kPlayedLogStep;
  bool gap_logged_ = false;
  uint64_t progress_gen_ = 0;
  uint64_t play_gen_ = 0;  // bumped when a playback begins or is cut off (stale VCON answers)
  bool xoff_sent_ = false;
  bool host_ixon_ = false;
  int64_t overrun_ = 0;
  // The line as the modem sees it.
  bool off_hook_ = false;
  std::vector<std::pair<Micros, Micros>> spells_;
  bool busy_ = false;  // the far end has hung up: the line gives a busy tone until on-hook
  // Receive state.
  Bytes rec_tail_;
  bool rec_noetx_ = false, rec_novcon_ = false;
  bool host_xoff_ = false;
  bool unplugged_ = false;
};

}  // namespace sim
