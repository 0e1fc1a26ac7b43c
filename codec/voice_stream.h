// Voice files to and from sound, piece by piece: memory stays bounded (about 2 MB) whatever the
// length of the file, and nothing needs the whole file at once.
//
//   read_voice_info      a voice file's header and size, without reading its data
//   VoiceSamples         the decoded samples of a voice file, in order, at any rate
//   WavStream            the same as the bytes of a 16-bit mono WAV file, readable from any
//                        offset: for serving a message over HTTP (with range requests) or
//                        writing it to a pipe
//   decode_voice_file    a voice file to a sound file (WAV, FLAC, OGG, ...), written atomically
//   encode_voice_file    any sound file to a voice file, written atomically
//   encode_voice         the same, its bytes handed out piece by piece (for a pipe)
//
// Failures throw SoundFileError with one line for people, naming the file.
//
// Serving a message, as the web page does through its libmicrohttpd server (box::HttpResponse,
// whose body is read in pieces of 64 KB, a range request from its offset):
//
//   auto wav = std::make_shared<codec::WavStream>(path);   // throws for a bad file
//   res.set_provider(wav->size(), "audio/wav", [wav](uint64_t offset, char* buf, size_t n) {
//     return wav->read(offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
//   });
//
// Reads that follow each other cost only the decoding of what they return. A read before the
// last one's end (a seek backwards) decodes again from the start of the voice data, because
// every codeword depends on all before it; a seek forwards decodes what it skips. Either takes
// about 30 ms per hour of 3-bit voice on one core. A WavStream is not safe for use by several
// threads at once; give each request its own or guard it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/adpcm.h"
#include "codec/sound_file.h"
#include "codec/voice_header.h"

namespace codec {

struct VoiceFileInfo {
  uint64_t file_bytes = 0;  // from the file system
  bool has_header = false;  // the file holds at least the 16 header bytes
  VoiceFileHeader header{};
  std::optional<Compression> compression;  // nothing for an unknown compression byte
  uint64_t data_bytes() const { return has_header ? file_bytes - kVoiceHeaderSize : 0; }
};

// Reads only the header of the voice file at `path`; the size comes from the file system, so a
// large (or sparse) file costs no more than a small one. Throws SoundFileError when the file
// cannot be opened or is a directory.
VoiceFileInfo read_voice_info(const std::string& path);

// The decoded samples of a voice file, in order.
class VoiceSamples {
 public:
  // Opens the voice file at `path` for decoding at `rate` samples per second (9600, the voice
  // rate, takes every codeword as it is; other rates are resampled with libsoxr). Throws
  // SoundFileError for a file that is not a voice file or whose compression cannot be
  // converted: CELP, unknown bytes, and the "new" 3-bit ADPCM unless `assume_3bit`.
  explicit VoiceSamples(const std::string& path, int rate = kSampleRate, bool assume_3bit = false);
  ~VoiceSamples();
  VoiceSamples(const VoiceSamples&) = delete;
  VoiceSamples& operator=(const VoiceSamples&) = delete;

  // Samples in all, at the rate asked for: every codeword at 9600 Hz; at other rates that
  // number scaled and rounded, the resampler's output cut or padded with silence to it.
  uint64_t count() const;
  int rate() const;
  int bits() const;
  // True when the data is read as 3-bit ADPCM on a guess (the "new" 3-bit compression).
  bool guessed() const;

  // Fills `out` with the next samples; returns how many, fewer than out.size() only at the end.
  size_t read(std::span<int16_t> out);
  // The next piece of samples, as many as are ready (empty at the end), without a copy: valid
  // until the next call.
  std::span<const int16_t> next();
  // Starts again at the first sample.
  void rewind();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A voice file as the bytes of a 16-bit mono PCM WAV file (a 44-byte header, then the samples
// little-endian), made as they are read.
class WavStream {
 public:
  static constexpr size_t kWavHeaderSize = 44;

  // As VoiceSamples; throws SoundFileError in the same cases, and for a sound that a WAV file
  // cannot hold (4 GB and more).
  explicit WavStream(const std::string& path, int rate = kSampleRate, bool assume_3bit = false);
  ~WavStream();

  // Bytes of the whole WAV file.
  uint64_t size() const;
  const VoiceSamples& samples() const { return samples_; }

  // Copies the WAV file's bytes from `offset` on into `out`; returns how many, fewer than
  // out.size() only at the end (0 from size() on).
  size_t read(uint64_t offset, std::span<uint8_t> out);

 private:
  VoiceSamples samples_;
  uint8_t header_[kWavHeaderSize];
  uint64_t position_ = 0;           // the sample that piece_ starts with
  std::span<const int16_t> piece_;  // the samples' current piece
};

// Writes all of `samples` (from where they stand) to the sound file `out`, whose name gives the
// format, through a SoundWriter (a temporary file renamed at the end), piece by piece on the
// calling thread. Throws SoundFileError, leaving `out` as it was.
void decode_voice_file(VoiceSamples& samples, const std::string& out);

// Encodes the sound file `in` (any format SoundReader reads, taken to 9600 Hz mono) into the
// voice file `out` with compression AT+VSM `vsm` (2, 3 or 4: that many bits per sample) behind
// the header the answering machine writes, through an AtomicFile. Throws SoundFileError for
// unreadable input, input without sound, or a failed write, leaving `out` as it was.
void encode_voice_file(const std::string& in, const std::string& out, int vsm);

// The same encoding, the voice file's bytes (the header first) handed to `put` piece by piece
// as they are made; nothing is handed out before the input has given its first sample. Throws
// SoundFileError as encode_voice_file does (for input without sound, having handed out
// nothing), and whatever `put` throws.
void encode_voice(const std::string& in, int vsm,
                  const std::function<void(std::span<const uint8_t>)>& put);

}  // namespace codec
