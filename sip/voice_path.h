// The voice between the modem's side and the SIP call, at the line's 8000 samples a second.
//
// Transmit: the host's voice data (ADPCM at the AT+VSM code in force, 9600 samples a second)
// are decoded with the project's codec and resampled to 8000; the call takes them out in
// frames of 20 ms. Receive: the caller's 8000 samples a second are resampled to 9600 and
// encoded at the host's AT+VSM code, ready for the modem's stream (DLE shielding is the
// stream's business). G.711 is the call's coding on the wire.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/adpcm.h"
#include "codec/sound_file.h"

namespace sip {

constexpr int kLineRate = 8000;
constexpr int kFrameSamples = 160;  // 20 ms at the line's rate

// RTP payload types of the two G.711 codings.
constexpr int kPcmu = 0, kPcma = 8;

// G.711 (spandsp's tables): one byte per sample.
void g711_encode(int payload_type, std::span<const int16_t> in, std::vector<uint8_t>& out);
void g711_decode(int payload_type, std::span<const uint8_t> in, std::vector<int16_t>& out);

// The host's voice data on their way to the caller.
class TransmitPath {
 public:
  // A new playback at `bits` per sample (2, 3, 4); 0 for a coding we cannot decode, whose
  // data then give silence.
  void start(int bits);
  // Voice data bytes as the modem plays them (DLE shielding already undone).
  void push(std::span<const uint8_t> data);
  // The rest the resampler holds, after the last data.
  void finish();
  // The next 20 ms frame; silence where the data fall short. False when nothing was queued.
  bool frame(int16_t out[kFrameSamples]);
  size_t queued() const { return pcm_.size(); }
  void clear() { pcm_.clear(); }

 private:
  int bits_ = 0;
  std::unique_ptr<codec::Decoder> decoder_;
  std::unique_ptr<codec::Resampler> resampler_;
  std::vector<int16_t> decoded_, resampled_;
  std::deque<int16_t> pcm_;
};

// The caller's voice on its way to the host.
class ReceivePath {
 public:
  void start(int bits);
  // Samples at 8000 a second; appends the bytes they complete to `out`.
  void push(std::span<const int16_t> pcm, std::string& out);
  bool active() const { return encoder_ != nullptr; }

 private:
  std::unique_ptr<codec::Encoder> encoder_;
  std::unique_ptr<codec::Resampler> resampler_;
  std::vector<int16_t> resampled_;
  std::vector<uint8_t> encoded_;
};

}  // namespace sip
