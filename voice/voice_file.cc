/*
 * Starts a transfer buffer with the fixed header.
 */
#include "voice/voice_file.h"

#include <algorithm>

namespace voice {

void putheader(uint8_t* voicebuffer) {
  // The caller's buffer must have room for the whole header.
  std::copy(kVoiceFileHeader.begin(), kVoiceFileHeader.end(), voicebuffer);
}

}  // namespace voice
