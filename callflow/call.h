// mervo's call: the state machine over seven call states, mailbox and password entry, the
// message store and retrieval, and the exit through an action-file key. See doc/call-flow.md.
//
// Every step of a call is one voice operation: a prompt played, a message recorded, keys
// detected in silence. The call owns the key state and hands it to each operation; what the
// operation leaves in dtmfbuffer (the caller's keys, a modem event such as "q" for quiet, or
// "f" for nothing) chooses the next state; a key whose action letter is "e" ends the program
// with its exit code (evalts), after filing a pending recording. Every file name is a plain
// concatenation of voicedir or actiondir and a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "callflow/call_events.h"
#include "callflow/call_state.h"
#include "callflow/owner_limits.h"
#include "host/host.h"
#include "modem/settings.h"
#include "voice/action_table.h"
#include "voice/voice_engine.h"

namespace testkit {
class CallHook;
}

namespace callflow {

class Call {
 public:
  Call(host::Host& h, const modem::Settings& s, voice::VoiceEngine& v, OwnerLimits limits = {})
      : host_(h), settings_(s), voice_(v), limits_(limits) {}

  // Where the call tells what happened (none by default).
  void set_events(CallEvents* events) { events_ = events ? events : &no_events_; }

  // The program run after start-up: voice mode on, the state loop, voice mode off. Returns
  // normally only at the end of the call (exit code 0); every other end is exit_program.
  void run();
  // The action of the current state, once (the body of run's loop).
  void action();

  void setnextevent();
  void evalts();
  void sortnews(std::string_view box);
  // sortnews for a recording under another name: files `source` (when it exists) under the
  // mailbox's next free number and creates next.idx when there is none.
  void file_recording(std::string_view box, std::string_view source);
  // After a recording into `box`: files it, or keeps it as NEWS.VOI when it ended on silence.
  void keep_recording(std::string_view box);
  // Files every recording that an earlier run left unfiled in `box` (a crash, a kill, an end
  // through a modem time-out), oldest first, each with its own Sorting line.
  void file_leftovers(std::string_view box);
  void retrieve(std::string_view box);
  void enterdigits(std::string& result, std::string_view prompt, std::string_view suffix);

 private:
  // Tests set a state and look at the outcome through testkit::CallHook.
  friend class testkit::CallHook;

  host::Host& host_;
  const modem::Settings& settings_;
  voice::VoiceEngine& voice_;
  OwnerLimits limits_;
  int refused_ = 0;  // password entries of this call that opened no mailbox
  CallEvents no_events_;
  CallEvents* events_ = &no_events_;

  std::string mailbox{defaultmailbox};
  std::string password;
  bool recorded = false;
  CallState state = greeting;
  voice::KeyInput keys;  // handed to every voice operation

  void play(std::string_view voicefile);  // under BASIC.ACT, line "2"
  std::string voice_path(std::string_view name) const;
  std::string action_path(std::string_view name) const;
  bool exists(std::string_view name);  // fileexists
  // No password opens a mailbox in this call any more (or at all).
  bool owner_locked() const {
    return limits_.locked || refused_ >= limits_.password_failures_per_call;
  }
};

}  // namespace callflow
