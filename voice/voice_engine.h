// The voice engine as the call flow sees it: the modem's voice-mode sequences and the three
// voice operations. Each operation leaves its result in `keys` (dtmfbuffer never empty after
// it, the ActionTable of the action file it read). ModemVoiceEngine drives the modem; tests of
// the call flow use a scripted engine instead.
#pragma once

#include <cstdint>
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
                         std::string_view line) = 0;
  virtual void recordvoice(std::string_view voicefile, std::string_view actionfile) = 0;
  virtual void detecttones(std::string_view actionfile, int16_t seconds) = 0;

  KeyInput keys;
};

}  // namespace voice
