// The voice engine on the modem: playback (DLE-doubled data out, DLE ETX, "VCON"), recording
// and tone detection (DLE-shielded data in, "AT|" to stop, DLE ETX, "VCON"). See
// doc/voice-stream.md for the stream rules and timelines.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "host/exit.h"
#include "host/host.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "voice/voice_engine.h"
#include "voice/voice_file.h"

namespace voice {

class ModemVoiceEngine : public VoiceEngine {
 public:
  ModemVoiceEngine(host::Host& h, modem::ModemLink& link, const modem::Settings& s)
      : host_(h), link_(link), settings_(s) {}
  void voicemodeon() override;
  void voicemodeoff() override;
  void beep() override;
  void playvoice(std::string_view voicefile, std::string_view actionfile, std::string_view line,
                 KeyInput& keys) override;
  void recordvoice(std::string_view voicefile, std::string_view actionfile,
                   KeyInput& keys) override;
  void detecttones(std::string_view actionfile, int16_t seconds, KeyInput& keys) override;

 private:
  // Opens a voice file; a failure ends the program through run_error at `place`.
  std::unique_ptr<host::File> open_voice(std::string_view name, host::OpenMode mode,
                                         host::Place place);

  host::Host& host_;
  modem::ModemLink& link_;
  const modem::Settings& settings_;
  uint8_t voicebuffer_[kBlockSize] = {};  // shared by playback and recording
  // Holds the lock of the last recording's private file until the next recording: while the
  // call flow files it, no other process takes it for a leftover.
  std::unique_ptr<host::File> recording_lock_;
};

}  // namespace voice
