// Ordinary sound files on the PC side: reading any format libsndfile knows as 16-bit mono at
// the voice rate, and writing 16-bit sound files whose format follows the file name; all of it
// piece by piece, so that memory does not grow with the length of a recording.
//
// Reading mixes all channels to one by averaging and, when the file's rate is not the one asked
// for, resamples with libsoxr; the result is scaled to 16 bits with clamping, so loud input
// saturates instead of wrapping round. A 16-bit mono file at the asked rate is read sample for
// sample, untouched, so a round trip through the voice codec shows the codec alone. Writing goes
// to a temporary file in the target's directory that is renamed over the target only when
// everything was written, so a failed write (a full disk, say) never leaves a half-written file
// under the target name. Failures throw SoundFileError with one line for people.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace codec {

class SoundFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a sound file piece by piece as 16-bit mono samples at `rate`.
class SoundReader {
 public:
  // Throws SoundFileError when the file cannot be opened or read as sound.
  explicit SoundReader(const std::string& path, int rate = 9600);
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  // Fills `out` with the next samples; returns how many, fewer than out.size() only at the end.
  // Throws SoundFileError for a read error.
  size_t read(std::span<int16_t> out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the whole sound file at `path`, mixed to mono and resampled to `rate`.
std::vector<int16_t> read_sound(const std::string& path, int rate = 9600);

// Changes the rate of mono 16-bit samples piece by piece with libsoxr (high quality), clamping
// the result; the pieces give exactly the samples of converting the whole at once.
class Resampler {
 public:
  Resampler(int from_rate, int to_rate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Appends the output that `in` completes to `out`.
  void process(std::span<const int16_t> in, std::vector<int16_t>& out);
  // The same for normalised samples (1.0 is full scale).
  void process(std::span<const float> in, std::vector<int16_t>& out);
  // Appends what the filter still holds after the last input.
  void finish(std::vector<int16_t>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Changes the rate of mono 16-bit samples as a whole; returns them unchanged when the rates
// are equal.
std::vector<int16_t> resample(std::span<const int16_t> samples, int from_rate, int to_rate);

// True when SoundWriter knows the extension of `path` (".wav", ".flac", ".ogg", ".aiff",
// ".aif", ".au"; any case).
bool sound_format_known(const std::string& path);

// Writes a mono 16-bit sound file piece by piece, in the format its name gives (WAV, AIFF and
// AU as 16-bit PCM, FLAC 16-bit, OGG Vorbis), through a temporary file beside the target: the
// target appears, complete, only at commit(); if the writer is destroyed before that, the
// temporary file is removed and the target is untouched. Failures throw SoundFileError.
class SoundWriter {
 public:
  // `private_file`: the file is readable by its owner only (0600), whatever the umask.
  SoundWriter(const std::string& path, int rate = 9600, bool private_file = false);
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  void write(std::span<const int16_t> samples);
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes mono 16-bit `samples` at `rate` to `path` with a SoundWriter.
void write_sound(const std::string& path, std::span<const int16_t> samples, int rate = 9600,
                 bool private_file = false);

// A file of bytes written through a temporary file in the target's directory and a rename, so
// the target is either the complete new file or unchanged. The new file gets the usual mode
// under the umask, or stays private to its owner (0600) when `private_file`. Failures throw
// SoundFileError.
class AtomicFile {
 public:
  explicit AtomicFile(const std::string& path, bool private_file = false);
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::span<const uint8_t> bytes);
  // Closes the file (checking the close) and renames it over the target.
  void commit();
  // The temporary file's descriptor, for writers that take one.
  int fd() const { return fd_; }

 private:
  std::string target_;
  std::string name_;
  int fd_ = -1;
  bool private_ = false;
  bool committed_ = false;
};

// Writes `bytes` to `path` through an AtomicFile.
void write_file_atomic(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace codec
