// What a message's header says about it, and its length.
//
// One formula for the length of every message: the voice data (the file's bytes after the
// 16-byte header) at the rate of its compression, read from the header's compression byte.
#pragma once

#include <cstdint>
#include <string>

namespace store {

// The length in seconds of a voice file of `size` bytes whose header has compression byte
// `compression`; 0 when the compression is unknown or the file holds no more than a header.
double message_seconds(int64_t size, uint8_t compression);

struct VoiceInfo {
  bool readable = false;  // a voice file whose data can be decoded on the PC
  std::string problem;    // why not
  double seconds = 0;     // length of the data (also for CELP, which cannot be decoded)
};

// Looks at the header of the plain file `path` of `size` bytes only (never through a link).
VoiceInfo voice_info(const std::string& path, int64_t size);

}  // namespace store
