// Reading a voice file block by block, knowing before each block whether one is left.
//
// Playback leaves its block loop when the file is at its end, before it reads again. A file
// gives no size here, so each read asks for one byte more than the block still needs: a read
// that comes back short means the end, and the extra byte is kept as the first byte of the
// next block. There is one read per block and none behind the last one, also for a file
// whose length is a multiple of 1024. (A regular file comes back short only at its end.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "voice/voice_file.h"

namespace voice {

class BlockReader {
 public:
  // `has_data` says whether the file holds any byte at all (known from an earlier read).
  BlockReader(host::File& file, bool has_data) : file_(file), more_(has_data) {}

  // True when no byte is left to read.
  bool ateof() const { return !more_; }
  // Reads the next block of up to kBlockSize bytes into `block` and sets *count. Returns the
  // DosError of the read (0 on success).
  int next(uint8_t* block, size_t* count);

 private:
  host::File& file_;
  bool more_;
  bool carried_ = false;  // stage_[0] holds the first byte of the next block
  uint8_t stage_[kBlockSize + 1] = {};
};

}  // namespace voice
