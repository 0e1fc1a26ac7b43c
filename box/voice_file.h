// Voice files as mervo-box reads and writes them, over the codec's streaming voice files: a
// message's sound, and a greeting made from a sound file. What a header says and how long a
// message is are the store's (store/message_length.h).
//
// Only regular files are read, never through a symlink: a link planted in a mailbox shows
// nothing outside the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/voice_stream.h"

namespace box {

// The decoded samples at 9600 Hz. Throws BoxError when the file cannot be read or decoded.
std::vector<int16_t> decode_voice(const std::string& path);

// The message as a WAV file made while it is read. Throws BoxError.
std::shared_ptr<codec::WavStream> open_wav(const std::string& path);

// Encodes the sound file `from` into the voice file `to` under AT+VSM `vsm`, replacing `to`
// atomically. Throws BoxError.
void encode_voice(const std::string& from, const std::string& to, int vsm);

}  // namespace box
