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

#include "host/exit.h"
#include "host/host.h"

namespace voice {

// The private file that a recording into `name` (a voice file's DOS name) is written to: a new
// file beside it, named after it with "~" and a token of its own before the extension
// ("NEWS.VOI" gives "NEWS~1a2b3c4d.VOI"), created exclusively and owner-only, so that no other
// process, another line's mervo included, can open or truncate it by name, and a link planted
// in the mailbox is never written through. The file stays locked while *lock is open: a
// leftover of a run that ended before filing it is a private file whose lock can be taken.
// A file that stood under `name` itself (an unfiled NEWS.VOI of an earlier call) is replaced:
// it is deleted once the new recording's file is there. Returns the file, open for reading
// and writing; *written gets its DOS name. A failure ends
// the program through run_error at `place`.
std::unique_ptr<host::File> create_recording(host::Host& h, std::string_view name,
                                             host::Place place, std::unique_ptr<host::File>* lock,
                                             std::string* written);

class RecordFile {
 public:
  // `voicebuffer` (kBlockSize bytes) already holds the header in its first 16 bytes; `name` is
  // the file's DOS name, for flushing its directory.
  RecordFile(host::Host& h, std::unique_ptr<host::File> file, std::string_view name,
             uint8_t* voicebuffer);
  // A recording cut short by an end of the program keeps what it received: the bytes still in
  // memory are written and flushed (failures are passed over here).
  ~RecordFile();

  void append(uint8_t c);
  // Drops the byte appended last (the closing DLE), writes what is left, flushes and closes.
  void finish();
  // Writes every byte appended, flushes and closes: for a stream that ended without its
  // closing pair (the line went away).
  void finish_whole();

 private:
  void write(size_t n);

  host::Host& host_;
  std::unique_ptr<host::File> file_;
  std::string name_;
  uint8_t* buffer_;
  size_t fill_;  // bytes of buffer_ not yet written
  bool finished_ = false;
};

}  // namespace voice
