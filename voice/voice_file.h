// The voice file as the engine moves it: the 16-byte header of codec/voice_header.h (the one
// description of the header, shared with the PC tools) followed by the modem's voice data, read
// and written through `voicebuffer` in blocks of 1024 bytes. See doc/voice-file.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/voice_header.h"

namespace voice {

using codec::kVoiceFileHeader;
using codec::VoiceFileHeader;

constexpr size_t kBlockSize = 1024;

// Copies the header into the first 16 bytes of a transfer buffer.
void putheader(uint8_t* voicebuffer);

}  // namespace voice
