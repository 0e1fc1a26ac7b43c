// The voice file that a recording writes.
//
// Data bytes are appended one at a time and go to the file in blocks of 1024 bytes, the first
// of which begins with the 16-byte header. A full block is written only when the next byte
// arrives, so the byte appended last is always still in memory. When the modem closes the
// stream with DLE ETX, the ETX is never appended and finish() drops that last byte, the
// closing DLE: neither character of the closing pair reaches the file, wherever the pair falls
// against the blocks, and the file never needs cutting back.
//
// finish() flushes the file to the disk before closing it and then flushes its directory, so
// that a message is not lost to a power cut right after the recording. A failed write, flush
// or close ends the program through run_error; a write that comes out short on a full disk is
// not an error (the file simply ends short).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"

namespace voice {

class RecordFile {
 public:
  // `voicebuffer` (kBlockSize bytes) already holds the header in its first 16 bytes; `name` is
  // the file's DOS name, for flushing its directory.
  RecordFile(host::Host& h, std::unique_ptr<host::File> file, std::string_view name,
             uint8_t* voicebuffer);

  void append(uint8_t c);
  // Drops the byte appended last (the closing DLE), writes what is left, flushes and closes.
  void finish();

 private:
  void write(size_t n);

  host::Host& host_;
  std::unique_ptr<host::File> file_;
  std::string name_;
  uint8_t* buffer_;
  size_t fill_;  // bytes of buffer_ not yet written
};

}  // namespace voice
