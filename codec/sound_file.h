// Ordinary sound files on the PC side: reading any format libsndfile knows as 16-bit mono at
// the voice rate, and writing 16-bit sound files whose format follows the file name.
//
// Reading mixes all channels to one by averaging and, when the file's rate is not 9600 Hz,
// resamples with libsoxr; the result is scaled to 16 bits with clamping, so loud input saturates
// instead of wrapping round. A 16-bit mono file at 9600 Hz is read sample for sample, untouched,
// so a round trip through the voice codec shows the codec alone. Writing goes to a temporary
// file in the target's directory that is renamed over the target only when everything was
// written, so a failed write (a full disk, say) never leaves a half-written file under the
// target name. Failures throw SoundFileError with one line for people.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/big_buffer.h"

namespace codec {

class SoundFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the sound file at `path`, mixed to mono and resampled to `rate` (9600 by default).
// Throws SoundFileError when the file cannot be opened or read as sound.
std::vector<int16_t> readsound(const std::string& path, int rate = 9600);

// Like readsound, into a buffer made for whole recordings (faster for long files).
BigBuffer<int16_t> readsoundbuffer(const std::string& path, int rate = 9600);

// Changes the rate of mono 16-bit samples with libsoxr (high quality), clamping the result.
// Returns the samples unchanged when the rates are equal.
std::vector<int16_t> resample(std::span<const int16_t> samples, int fromrate, int torate);

// True when writesound knows the extension of `path` (".wav", ".flac", ".ogg", ".aiff", ".aif",
// ".au"; any case).
bool soundformatknown(const std::string& path);

// Writes mono 16-bit `samples` at `rate` to `path`: WAV and AIFF and AU as 16-bit PCM, FLAC
// 16-bit, OGG Vorbis; the format follows the extension. Replaces the target atomically.
// Throws SoundFileError for an unknown extension or a failed write, leaving the target as it
// was.
void writesound(const std::string& path, std::span<const int16_t> samples, int rate = 9600);

// Writes a mono 16-bit sound file piece by piece, in the format its name gives, through a
// temporary file beside the target: the target appears, complete, only at commit(); if the
// writer is destroyed before that, the temporary file is removed and the target is untouched.
// Failures throw SoundFileError.
class SoundWriter {
 public:
  SoundWriter(const std::string& path, int rate = 9600);
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  void write(std::span<const int16_t> samples);
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes `bytes` to `path` through a temporary file in the same directory and a rename, so the
// target is either the complete new file or unchanged. Throws SoundFileError on failure.
void writefileatomic(const std::string& path, std::span<const uint8_t> bytes);

// Writes `head` followed by `body` to `path` in the same way.
void writefileatomic(const std::string& path, std::span<const uint8_t> head,
                     std::span<const uint8_t> body);

}  // namespace codec
