// The modem's ADPCM voice codec, 2, 3 and 4 bits per sample at 9600 samples per second.
//
// Every sample is one codeword of n bits: a sign bit on top (1 = negative) and a magnitude m in
// the lower n - 1 bits. Decoder and encoder run the same leaky integrator: a reconstructed value
// P on a 14-bit scale (the output sample is 4 * P, clamped to 16 bits) and a step size S that is
// scaled after every codeword by a factor chosen by m. P leaks towards zero by 4093/4096 per
// sample, then moves by (2m + 1) * S / 2 up or down. The encoder picks the largest m (up to the
// top of the range) for which m steps still fit into the distance between the input and P.
// Codewords are packed most significant bit first as one continuous bit string, so 3-bit
// codewords run across byte boundaries; a writer pads the last byte with zero bits and a reader
// decodes floor(8 * bytes / n) codewords. State is kept in 64 bits: corrupt data makes P and S
// grow without limit, and only the output sample is clamped. See doc/voice-file.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace codec {

// The sample rate of all voice data, in samples per second.
constexpr int kSampleRate = 9600;

// True for the codeword sizes the codec handles: 2, 3 and 4 bits.
bool valid_bits(int bits);

// Number of codewords in `bytes` bytes of data: floor(8 * bytes / bits).
size_t codeword_count(size_t bytes, int bits);

// The shared predictor state of decoder and encoder.
struct AdpcmState {
  int64_t p = 0;  // reconstructed value, 14-bit scale
  int64_t s = 5;  // step size
};

// Decodes a byte stream piece by piece; the pieces may split codewords anywhere. Bits left over
// at the end that do not make a whole codeword are ignored.
class Decoder {
 public:
  // Throws std::invalid_argument unless valid_bits(bits).
  explicit Decoder(int bits);
  // Appends one sample per whole codeword completed by `data` to `out`.
  void decode(std::span<const uint8_t> data, std::vector<int16_t>& out);
  // The same into `out`, which must have room for every codeword `data` completes (at most
  // decoded_count(data.size())); returns how many samples it wrote. Throws
  // std::invalid_argument when `out` is too short.
  size_t decode(std::span<const uint8_t> data, std::span<int16_t> out);
  // The number of samples that decoding `bytes` more bytes gives.
  size_t decoded_count(size_t bytes) const;
  // Decodes a single codeword (its low `bits` bits) and returns the sample.
  int16_t decode_word(unsigned word);
  int bits() const { return bits_; }

 private:
  int bits_;
  AdpcmState state_;
  uint32_t acc_ = 0;  // bits not yet consumed, right-aligned
  int acc_bits_ = 0;
};

// Encodes samples piece by piece into packed bytes.
class Encoder {
 public:
  // Throws std::invalid_argument unless valid_bits(bits).
  explicit Encoder(int bits);
  // Appends every byte completed by the codewords of `samples` to `out`.
  void encode(std::span<const int16_t> samples, std::vector<uint8_t>& out);
  // Encodes one sample and returns its codeword (not packed).
  unsigned encode_word(int16_t sample);
  // Appends the last partial byte, padded with zero bits, if there is one.
  void finish(std::vector<uint8_t>& out);
  int bits() const { return bits_; }

 private:
  int bits_;
  AdpcmState state_;
  uint32_t acc_ = 0;  // codeword bits not yet written, right-aligned
  int acc_bits_ = 0;
};

// Decodes every whole codeword of `data`. Long inputs are coded on the path in effect, with
// exactly the result of a single pass. Throws std::invalid_argument unless valid_bits(bits).
std::vector<int16_t> decode(std::span<const uint8_t> data, int bits);

// Encodes `samples`, the last byte padded with zero bits. Throws std::invalid_argument unless
// valid_bits(bits).
std::vector<uint8_t> encode(std::span<const int16_t> samples, int bits);

// Number of bytes that `samples` samples take: whole bytes, the last one padded.
size_t encoded_size(size_t samples, int bits);

// Like decode, into `out`, which must hold exactly codeword_count(data.size(), bits) samples.
// Throws std::invalid_argument for bad bits or a wrong size.
void decode_into(std::span<const uint8_t> data, int bits, std::span<int16_t> out);

// Like encode, into `out`, which must hold exactly encoded_size(samples.size(), bits) bytes.
// Throws std::invalid_argument for bad bits or a wrong size.
void encode_into(std::span<const int16_t> samples, int bits, std::span<uint8_t> out);

// How long inputs (a quarter of a million samples and more, in one call) are coded; every path
// gives exactly the result of one pass. kOnePass codes every codeword in turn with the 64-bit
// kernel; kLanes codes eight chunks at a time on the AVX2 vector lanes of one core and puts
// right what the chunks' unknown starting states got wrong (see codec/coding_paths.cc);
// kAuto takes the lanes where the processor has AVX2. The path is chosen once per process:
// from the environment variable MERVO_CODEC_PATH ("one-pass" or "lanes"; anything else, or
// lanes without AVX2, counts as automatic), or by set_coding_path.
enum class CodingPath { kAuto, kOnePass, kLanes };

// The fewest samples (or codewords) one call must code for the lanes to take it.
constexpr size_t kLaneMinSamples = 262144;

// True when the processor has the vector lanes (AVX2).
bool lanes_available();

// Forces `path` for the whole process, for tests and benchmarks; kAuto goes back to the
// environment's choice. Throws std::invalid_argument for kLanes where lanes_available() is false.
void set_coding_path(CodingPath path);

// The path in effect: kOnePass or kLanes.
CodingPath coding_path();

}  // namespace codec
