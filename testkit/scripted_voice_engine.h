// A voice engine without a modem, for tests of the call flow.
//
// Each voice operation takes the next entry of a script: the keys the caller presses (and the
// events the modem reports, such as "q" or "s") during that operation. It does what the real
// engine does with them, through the real key input: it reads the named action file
// (KeyInput::loadactions), empties dtmfbuffer, hands the keys one by one to dtmfevent until
// one completes the input, and leaves "f" when none was stored. Keys of an entry that come
// after the completing one are dropped, as the modem would stop. It writes the engine's
// console lines ("Playing", "Recording", "Detecting tones"; hidetrace keeps the "Playing"
// line off), fails like the engine on a voice file that cannot be opened or created
// (run_error), and creates each recording on disk. Every operation is logged.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "voice/voice_engine.h"

namespace testkit {

class ScriptedVoiceEngine : public voice::VoiceEngine {
 public:
  explicit ScriptedVoiceEngine(host::Host& h) : host_(h) {}

  // The keys of the following operations, one entry per operation in order; an operation
  // without an entry left gets no keys ("f").
  void script(std::vector<std::string> entries);

  void voicemodeon() override;
  void voicemodeoff() override;
  void beep() override;
  void playvoice(std::string_view voicefile, std::string_view actionfile, std::string_view line,
                 voice::KeyInput& keys) override;
  void recordvoice(std::string_view voicefile, std::string_view actionfile,
                   voice::KeyInput& keys) override;
  void detecttones(std::string_view actionfile, int16_t seconds, voice::KeyInput& keys) override;

  // One line per operation: "on", "off", "beep", "play FILE ACT LINE", "record FILE ACT",
  // "detect ACT SECONDS", each followed by " -> " and the dtmfbuffer it left (for the three
  // voice operations).
  std::vector<std::string> log;
  // The files played, in order (full names as the call flow gave them).
  std::vector<std::string> played;
  // The bytes that each recording writes behind the 16-byte header; "message K" for the K-th
  // recording (from 1) when empty.
  std::string recording;
  // A runaway call flow stops here instead of looping for ever.
  size_t max_operations = 2000;
  // Record as the real engine does: into a private file beside the name given, locked until
  // the next recording (voice/record_file.h).
  bool private_files = false;
  // When not 0: the next recording ends the program with this exit code once its data are
  // written, as a modem that stops answering or a line that goes away would.
  int end_in_recording = 0;

 private:
  host::Host& host_;
  std::deque<std::string> script_;
  std::unique_ptr<host::File> lock_;
  int recordings_ = 0;

  void next();                          // counts the operation against max_operations
  void collect(voice::KeyInput& keys);  // the keys of the next script entry through dtmfevent
};

}  // namespace testkit
