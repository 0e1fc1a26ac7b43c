// The voice engine as the call flow sees it: the modem's voice-mode sequences and the three
// voice operations. The key state belongs to the caller (the call flow), which hands it to each
// operation: the operation reads the action file into it, collects the caller's keys into its
// dtmfbuffer (never empty afterwards: "f" when none came) and honours its hidetrace. The engine
// keeps no key state of its own. ModemVoiceEngine drives the modem; tests of the call flow use a
// scripted engine instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "voice/action_table.h"

namespace voice {

class VoiceEngine {
 public:
  virtual ~VoiceEngine() = default;
  virtual void voicemodeon() = 0;
  virtual void voicemodeoff() = 0;
  virtual void beep() = 0;
  virtual void playvoice(std::string_view voicefile, std::string_view actionfile,
                         std::string_view line, KeyInput& keys) = 0;
  virtual void recordvoice(std::string_view voicefile, std::string_view actionfile,
                           KeyInput& keys) = 0;
  virtual void detecttones(std::string_view actionfile, int16_t seconds, KeyInput& keys) = 0;

  // The DOS name of the file that the last recordvoice writes into, set as soon as it exists:
  // the real engine records into a private file beside the name it is given (see
  // record_file.h), which the trace still shows under that name.
  std::string recorded_file;
};

}  // namespace voice
