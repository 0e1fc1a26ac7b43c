/*
 * Each call fills the stage, copies at most one block out and carries any surplus byte into the
 * next call.
 */
#include "voice/block_reader.h"

#include <cstring>

namespace voice {

int BlockReader::next(uint8_t* block, size_t* count) {
  size_t have = carried_ ? 1 : 0;
  size_t got = 0;
  int err = file_.read(stage_ + have, kBlockSize + 1 - have, &got);
  // A failed read leaves *count and both flags as they were.
  if (err != 0) return err;
  size_t total = have + got;
  if (total > kBlockSize) {
    std::memcpy(block, stage_, kBlockSize);
    *count = kBlockSize;
    stage_[0] = stage_[kBlockSize];
    carried_ = true;
    more_ = true;
  } else {
    std::memcpy(block, stage_, total);
    *count = total;
    carried_ = false;
    more_ = false;
  }
  return 0;
}

}  // namespace voice
