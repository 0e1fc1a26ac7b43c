// The voice file: a 16-byte header ("ZyXEL", 2, zeros, the compression code at offset 10 as
// the modem's AT+VSM value minus 1) followed by the modem's voice data. See doc/voice-file.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace voice {

constexpr size_t kHeaderSize = 16;
constexpr size_t kBlockSize = 1024;
constexpr size_t kCompressionOffset = 10;

using VoiceFileHeader = std::array<uint8_t, kHeaderSize>;
// The constant header with 0 at offset 10.
constexpr VoiceFileHeader kVoiceFileHeader = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0,
                                              0,   0,   0,   0,   0,   0, 0, 0};

// Copies the header into the first 16 bytes of a transfer buffer.
void putheader(uint8_t* voicebuffer);

}  // namespace voice
