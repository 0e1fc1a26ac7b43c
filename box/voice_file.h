// Voice files as mervo-box reads and writes them: what a message's header says, its sound as
// 16-bit samples, a WAV of it for the web page, and a greeting made from a sound file.
//
// Files are opened without following a symlink and only when they are regular files, so a link
// planted in a mailbox never shows anything outside the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace box {

struct VoiceInfo {
  bool readable = false;  // a voice file whose data can be decoded on the PC
  std::string problem;    // why not
  double seconds = 0;     // length of the data (also for CELP, which cannot be decoded)
};

// Looks at the header only.
VoiceInfo voice_info(const std::string& path);

// The decoded samples at 9600 Hz. Throws BoxError when the file cannot be read or decoded.
std::vector<int16_t> decode_voice(const std::string& path);

// A WAV file (16-bit PCM mono) of the samples, in memory.
std::string wav_bytes(const std::vector<int16_t>& samples, int rate);

// Reads the sound file `from` (any format the codec reads) and writes it to `to` as a voice file
// recorded under AT+VSM `vsm`, replacing `to` atomically. Throws BoxError.
void encode_voice(const std::string& from, const std::string& to, int vsm);

}  // namespace box
